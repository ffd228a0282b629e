"""Python clients as programs use them, with no proxy set-up of their own: whatever reaches the
proxy does so through the environment `verdaquin exec` or `verdaquin env` gives them.

Usage: python_clients.py CLIENT HOST
  httpx, requests, urllib, aiohttp: POST a streamed request to https://HOST (/v1/chat/completions
      for api.openai.com, /v1/messages otherwise) and print each SSE data line as it arrives
  websocket: websocket-client to wss://HOST/socket: the greeting, then the echo of "ping"
Every printed line is "got TEXT", flushed as it arrives, so a test can hold the next piece of a
stream back until it has seen the first.
"""

import asyncio
import sys

CLIENT, HOST = sys.argv[1], sys.argv[2]
PATH = "/v1/chat/completions" if HOST == "api.openai.com" else "/v1/messages"
URL = f"https://{HOST}{PATH}"
BODY = b'{"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]}'
HEADERS = {"content-type": "application/json"}
TIMEOUT = 60


def say(text):
    print(f"got {text}", flush=True)


def print_data(line):
    if isinstance(line, bytes):
        line = line.decode()
    line = line.rstrip("\r\n")
    if line.startswith("data: "):
        say(line[len("data: "):])


def via_httpx():
    import httpx
    with httpx.Client(timeout=TIMEOUT) as client:
        with client.stream("POST", URL, content=BODY, headers=HEADERS) as response:
            response.raise_for_status()
            for line in response.iter_lines():
                print_data(line)


def via_requests():
    import requests
    with requests.post(URL, data=BODY, headers=HEADERS, stream=True, timeout=TIMEOUT) as response:
        response.raise_for_status()
        for line in response.iter_lines():
            print_data(line)


def via_urllib():
    import urllib.request
    request = urllib.request.Request(URL, data=BODY, headers=HEADERS, method="POST")
    with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
        for line in iter(response.readline, b""):
            print_data(line)


async def via_aiohttp():
    import aiohttp
    # An aiohttp session ignores the proxy variables unless it is made with trust_env=True, which
    # is how aiohttp applications take their proxy (and netrc) settings from the environment.
    timeout = aiohttp.ClientTimeout(total=TIMEOUT)
    async with aiohttp.ClientSession(trust_env=True, timeout=timeout) as session:
        async with session.post(URL, data=BODY, headers=HEADERS) as response:
            response.raise_for_status()
            async for line in response.content:
                print_data(line)


def via_websocket():
    import websocket
    # create_connection reads https_proxy itself for a wss URL.
    socket = websocket.create_connection(f"wss://{HOST}/socket", timeout=TIMEOUT)
    say(socket.recv())
    socket.send("ping")
    say(socket.recv())
    socket.close()


CLIENTS = {"httpx": via_httpx, "requests": via_requests, "urllib": via_urllib,
           "aiohttp": lambda: asyncio.run(via_aiohttp()), "websocket": via_websocket}
CLIENTS[CLIENT]()
