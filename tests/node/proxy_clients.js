// Node clients as programs use them, with no proxy set-up of their own: whatever reaches the proxy
// does so through the environment `verdaquin exec` gives them.
//
// Usage: node proxy_clients.js CLIENT HOST
//   fetch, https: POST a streamed request to https://HOST/v1/messages and print each SSE data line
//   anthropic, openai: the provider's SDK, streaming; each text delta printed
//   ws: a WebSocket to wss://HOST/socket: the greeting, then the echo of "ping"
//   get: GET https://HOST/ with fetch and print the body
// Every printed line is "got TEXT", flushed as it arrives, so a test can hold the next piece of a
// stream back until it has seen the first.
'use strict';

const path = require('path');
const modules = path.join(__dirname, 'node_modules');
const [client, host] = process.argv.slice(2);

function say(text) {
    process.stdout.write('got ' + text + '\n');
}

// Prints each "data:" line of an SSE body as its chunk arrives.
function sseLines() {
    let pending = '';
    return (chunk) => {
        pending += chunk;
        let end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const line = pending.slice(0, end).trim();
            pending = pending.slice(end + 1);
            if (line.startsWith('data: ')) say(line.slice(6));
        }
    };
}

const body = JSON.stringify({ model: 'm', max_tokens: 8, stream: true, messages: [{ role: 'user', content: 'hi' }] });

async function viaFetch() {
    const response = await fetch(`https://${host}/v1/messages`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body,
    });
    const decoder = new TextDecoder();
    const print = sseLines();
    for await (const chunk of response.body) print(decoder.decode(chunk, { stream: true }));
}

function viaHTTPS() {
    const https = require('https');
    return new Promise((resolve, reject) => {
        const request = https.request(`https://${host}/v1/messages`, { method: 'POST', headers: { 'content-type': 'application/json' } },
            (response) => {
                const print = sseLines();
                response.setEncoding('utf8');
                response.on('data', print);
                response.on('end', resolve);
            });
        request.on('error', reject);
        request.end(body);
    });
}

async function viaAnthropic() {
    const { default: Anthropic } = require(path.join(modules, '@anthropic-ai/sdk'));
    const sdk = new Anthropic({ apiKey: 'sk-ant-test', maxRetries: 0 });
    const stream = await sdk.messages.create({ model: 'm', max_tokens: 8, stream: true, messages: [{ role: 'user', content: 'hi' }] });
    for await (const event of stream) {
        if (event.type === 'content_block_delta') say(event.delta.text);
    }
}

async function viaOpenAI() {
    const { default: OpenAI } = require(path.join(modules, 'openai'));
    const sdk = new OpenAI({ apiKey: 'sk-test', maxRetries: 0 });
    const stream = await sdk.chat.completions.create({ model: 'm', stream: true, messages: [{ role: 'user', content: 'hi' }] });
    for await (const chunk of stream) {
        const text = chunk.choices[0] && chunk.choices[0].delta.content;
        if (text) say(text);
    }
}

function viaWS() {
    const WebSocket = require(path.join(modules, 'ws'));
    return new Promise((resolve, reject) => {
        const socket = new WebSocket(`wss://${host}/socket`);
        let received = 0;
        socket.on('message', (data) => {
            say(data.toString());
            if (++received === 1) socket.send('ping');
            else socket.close(1000);
        });
        socket.on('close', resolve);
        socket.on('error', reject);
    });
}

async function get() {
    const response = await fetch(`https://${host}/`);
    say(await response.text());
}

const clients = { fetch: viaFetch, https: viaHTTPS, anthropic: viaAnthropic, openai: viaOpenAI, ws: viaWS, get };
clients[client]().then(() => process.exit(0), (e) => {
    console.error(`${client} failed: ${e && e.message}${e && e.cause ? ' (' + e.cause.message + ')' : ''}`);
    process.exit(1);
});
