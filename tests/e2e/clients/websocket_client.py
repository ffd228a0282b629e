"""A WebSocket session through the verdaquin CONNECT proxy with Python's websockets library.

Usage: websocket_client.py PROXY_PORT HOST PATH CA_FILE SCENARIO

The client opens the CONNECT tunnel itself, then lets websockets do TLS and the handshake over
it. What it receives is printed one line each, in the same words as websocket_client.js, so the
tests hold both clients to the same expectations:
  "protocol NAME"    the subprotocol the 101 answer carried ("protocol -" for none)
  "text DATA"        a text message
  "binary HEX"       a binary message
  "pong early" / "pong waiting", then "waiting for release", then "pong probe"
  "closed CODE REASON" the close frame the client received
Scenarios are described in tests/e2e/WebSocketBridgeTests.cpp.
"""

import asyncio
import socket
import ssl
import sys

import websockets

PORT, HOST, PATH, CA, SCENARIO = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
OVERSIZE = 16 * 1024 * 1024 + 1


def say(line):
    print(line, flush=True)


def tunnel():
    sock = socket.create_connection(("127.0.0.1", PORT))
    sock.sendall(f"CONNECT {HOST}:443 HTTP/1.1\r\nHost: {HOST}:443\r\n\r\n".encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(1)
        if not chunk:
            raise SystemExit("the proxy closed the connection during CONNECT")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"CONNECT answered {answer!r}")
    return sock


async def open_socket(**options):
    context = ssl.create_default_context(cafile=CA)
    return await websockets.connect(f"wss://{HOST}{PATH}", sock=tunnel(), ssl=context, server_hostname=HOST,
                                    ping_interval=None, max_size=None, **options)


def describe(message):
    return f"text {message}" if isinstance(message, str) else f"binary {message.hex()}"


async def echo(ws, message):
    await ws.send(message)
    say(describe(await ws.recv()))


async def closed(ws):
    await ws.wait_closed()
    say(f"closed {ws.close_code} {ws.close_reason}")


async def session():
    ws = await open_socket(subprotocols=["chat", "superchat"], origin="https://app.example",
                           user_agent_header="e2e-client",
                           extra_headers=[("Cookie", "a=b"), ("Authorization", "Bearer client-secret"),
                                          ("X-Client", "e2e")])
    say(f"protocol {ws.subprotocol or '-'}")
    await echo(ws, "hello bridge")
    await echo(ws, bytes([0x00, 0x01, 0xFE, 0xFF]))
    await echo(ws, ["one-", "two-", "three"])  # one text message in three frames
    # The routing proxy stops reading: the relayed ping waits for it, and so must our pong.
    await ws.send("hold")
    pong = await ws.ping(b"probe")
    await asyncio.sleep(0.3)
    say("pong early" if pong.done() else "pong waiting")
    say("waiting for release")
    await pong
    say("pong probe")
    await ws.close(4000, "client done")
    await closed(ws)


async def upstream_close():
    ws = await open_socket()
    await ws.send("close 4001 server done")
    await closed(ws)


async def origin():
    ws = await open_socket()
    say(describe(await ws.recv()))
    await echo(ws, "from client")
    await ws.close()


async def oversize():
    kept = await open_socket()
    await echo(kept, "before")
    big = await open_socket()
    try:
        await big.send(bytes(OVERSIZE))
    except websockets.ConnectionClosed:
        pass
    await closed(big)
    await echo(kept, "after")
    await kept.close()
    fresh = await open_socket()
    await echo(fresh, "fresh")
    await fresh.close()


SCENARIOS = {"session": session, "upstream-close": upstream_close, "origin": origin, "oversize": oversize}
asyncio.run(SCENARIOS[SCENARIO]())
