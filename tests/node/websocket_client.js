// A WebSocket session through the verdaquin CONNECT proxy with Node's ws package.
//
// Usage: node websocket_client.js PROXY_PORT HOST PATH CA_FILE SCENARIO
//
// The client opens the CONNECT tunnel and TLS over it itself, and hands that socket to ws
// (createConnection). It prints what it receives in the same words as
// tests/e2e/clients/websocket_client.py, so the tests hold both clients to the same expectations.
'use strict';

const fs = require('fs');
const net = require('net');
const tls = require('tls');
const { once } = require('events');
const WebSocket = require('ws');

const [portText, host, path, caFile, scenario] = process.argv.slice(2);
const OVERSIZE = 16 * 1024 * 1024 + 1;

function say(line) {
    process.stdout.write(line + '\n');
}

function tunnel() {
    return new Promise((resolve, reject) => {
        const socket = net.connect(Number(portText), '127.0.0.1', () => {
            socket.write(`CONNECT ${host}:443 HTTP/1.1\r\nHost: ${host}:443\r\n\r\n`);
        });
        let head = Buffer.alloc(0);
        const onData = (chunk) => {
            head = Buffer.concat([head, chunk]);
            const end = head.indexOf('\r\n\r\n');
            if (end < 0) return;
            socket.removeListener('data', onData);
            socket.removeListener('error', reject);
            socket.pause();
            if (!head.toString('latin1').startsWith('HTTP/1.1 200')) {
                reject(new Error('CONNECT answered ' + head.toString('latin1')));
                return;
            }
            if (end + 4 < head.length) socket.unshift(head.subarray(end + 4));
            resolve(socket);
        };
        socket.on('data', onData);
        socket.on('error', reject);
    });
}

// An open WebSocket with a queue of the messages it received, described as in the Python client.
async function openSocket(protocols = [], options = {}) {
    const raw = await tunnel();
    const secure = tls.connect({ socket: raw, servername: host, ca: fs.readFileSync(caFile) });
    const ws = new WebSocket(`wss://${host}${path}`, protocols, {
        createConnection: () => secure,
        maxPayload: 0,
        ...options,
    });
    const received = [];
    const waiting = [];
    ws.on('message', (data, isBinary) => {
        const line = isBinary ? 'binary ' + Buffer.from(data).toString('hex') : 'text ' + data.toString();
        if (waiting.length) waiting.shift()(line);
        else received.push(line);
    });
    ws.on('error', () => {}); // a reset after the close is reported through 'close'
    ws.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve(`closed ${code} ${reason}`)));
    ws.next = () => (received.length ? Promise.resolve(received.shift()) : new Promise((r) => waiting.push(r)));
    await once(ws, 'open');
    return ws;
}

async function echo(ws, message) {
    ws.send(message);
    say(await ws.next());
}

const scenarios = {
    async session() {
        const ws = await openSocket(['chat', 'superchat'], {
            origin: 'https://app.example',
            headers: { Cookie: 'a=b', Authorization: 'Bearer client-secret', 'User-Agent': 'e2e-client', 'X-Client': 'e2e' },
        });
        say(`protocol ${ws.protocol || '-'}`);
        await echo(ws, 'hello bridge');
        await echo(ws, Buffer.from([0x00, 0x01, 0xfe, 0xff]));
        // One text message in three frames.
        ws.send('one-', { fin: false });
        ws.send('two-', { fin: false });
        await echo(ws, 'three');
        // The routing proxy stops reading: the relayed ping waits for it, and so must our pong.
        ws.send('hold');
        const pong = new Promise((resolve) => ws.once('pong', (data) => resolve(data.toString())));
        let answered = false;
        pong.then(() => { answered = true; });
        ws.ping('probe');
        await new Promise((resolve) => setTimeout(resolve, 300));
        say(answered ? 'pong early' : 'pong waiting');
        say('waiting for release');
        say('pong ' + (await pong));
        ws.close(4000, 'client done');
        say(await ws.closed);
    },

    async 'upstream-close'() {
        const ws = await openSocket();
        ws.send('close 4001 server done');
        say(await ws.closed);
    },

    async origin() {
        const ws = await openSocket();
        say(await ws.next());
        await echo(ws, 'from client');
        ws.close();
        await ws.closed;
    },

    async oversize() {
        const kept = await openSocket();
        await echo(kept, 'before');
        const big = await openSocket();
        big.send(Buffer.alloc(OVERSIZE));
        say(await big.closed);
        await echo(kept, 'after');
        kept.close();
        await kept.closed;
        const fresh = await openSocket();
        await echo(fresh, 'fresh');
        fresh.close();
        await fresh.closed;
    },
};

scenarios[scenario]().then(
    () => process.exit(0),
    (error) => {
        process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
        process.exit(1);
    });
