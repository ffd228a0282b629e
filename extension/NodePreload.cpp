#include "extension/NodePreload.hpp"

#include "VerdaquinCore/Support/Files.hpp"

namespace verdaquin {

namespace {

// How the script finds its way, per client:
// - fetch: Node bundles undici and makes its global dispatcher (an Agent) on the first fetch. The
//   script makes it at once (a data: URL needs no connection) and puts an Agent of the same class
//   in its place, whose connect function opens the tunnel. When Node already put a proxying
//   dispatcher there (EnvHttpProxyAgent: Node 22.21+ and 24 with NODE_USE_ENV_PROXY=1), the
//   dispatcher is not a plain Agent and is left alone.
// - https agents: https.Agent.prototype.createConnection hands Node's own TLS set-up a stream over
//   the tunnel, which carries the handshake once the proxy has answered CONNECT. Agents that Node gave its
//   own proxy settings (options.proxyEnv: the global agent on Node 22.21+ and 24.5+ with
//   NODE_USE_ENV_PROXY=1) are left to Node.
// - requests with a createConnection of their own and no agent (ws) pass by every agent, Node's
//   proxy support included, on every version: their function gets the tunnel as its socket.
// Hosts in NO_PROXY go direct; plain http:// is left alone (HTTPS_PROXY is for https only).
constexpr std::string_view kScript = R"js(// Written by `verdaquin env` / `verdaquin exec` and loaded through NODE_OPTIONS (--require):
// sends Node's HTTPS traffic through the proxy in HTTPS_PROXY with CONNECT, for the clients that
// ignore that variable: fetch (the bundled undici) before Node's own proxy support, the http/https
// agents before it, and anything that brings its own connection to https.request (ws) on every
// version. Plain Node, no packages; whatever Node already sends through a proxy is left alone.
'use strict';
(() => {
    const env = process.env;
    const proxyText = env.https_proxy || env.HTTPS_PROXY;
    if (!proxyText) return;
    let proxy;
    try {
        proxy = new URL(proxyText.includes('://') ? proxyText : 'http://' + proxyText);
    } catch {
        return;
    }
    if (proxy.protocol !== 'http:') return;
    const net = require('net');
    const tls = require('tls');
    const https = require('https');
    const { Duplex } = require('stream');
    const proxyHost = proxy.hostname.replace(/^\[|\]$/g, '');
    const proxyPort = Number(proxy.port) || 80;
    const proxyAuthorization = proxy.username
        ? 'Basic ' + Buffer.from(decodeURIComponent(proxy.username) + ':' + decodeURIComponent(proxy.password)).toString('base64')
        : '';
    const connectTimeout = 10000;

    // NO_PROXY as Node and curl read it: "*", names (a leading "." or "*." optional; the name and
    // its subdomains match), addresses, each with an optional ":port".
    const noProxy = (env.no_proxy || env.NO_PROXY || '').split(/[\s,]+/).filter(Boolean).map((entry) => {
        const m = /^(.*?)(?::(\d+))?$/.exec(entry.startsWith('[') ? entry.replace(/^\[([^\]]*)\]/, '$1') : entry);
        return { name: m[1].replace(/^\*?\./, '').toLowerCase(), port: m[2] ? Number(m[2]) : 0 };
    });
    function proxied(host, port) {
        host = String(host || '').replace(/^\[|\]$/g, '').toLowerCase().replace(/\.$/, '');
        if (!host) return false;
        return !noProxy.some((e) => (e.name === '*' || host === e.name || host.endsWith('.' + e.name)) &&
                                    (!e.port || e.port === Number(port)));
    }

    // A TCP connection to the proxy with a tunnel to host:port; callback(error, socket) once.
    function openTunnel(host, port, callback) {
        let done = false;
        const finish = (error, socket) => {
            if (done) return;
            done = true;
            raw.setTimeout(0);
            raw.removeListener('data', onData);
            if (error) raw.destroy();
            callback(error, socket);
        };
        const authority = net.isIPv6(host) ? `[${host}]:${port}` : `${host}:${port}`;
        const raw = net.connect(proxyPort, proxyHost, () => {
            raw.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n` +
                      (proxyAuthorization ? `Proxy-Authorization: ${proxyAuthorization}\r\n` : '') + '\r\n');
        });
        let head = Buffer.alloc(0);
        const onData = (chunk) => {
            head = Buffer.concat([head, chunk]);
            const end = head.indexOf('\r\n\r\n');
            if (end < 0) {
                if (head.length > 16384) finish(new Error('the proxy answered CONNECT with an oversized head'));
                return;
            }
            raw.pause();
            const status = /^HTTP\/1\.[01] (\d{3})/.exec(head.toString('latin1'));
            if (!status || status[1] !== '200') {
                const e = new Error(`the proxy ${proxyHost}:${proxyPort} refused CONNECT ${authority}: ` +
                                    head.subarray(0, head.indexOf('\r\n')).toString('latin1'));
                e.code = 'ECONNREFUSED';
                finish(e);
            } else if (end + 4 !== head.length) {
                // The server speaks only after the client's TLS hello; bytes here are not a tunnel.
                finish(new Error(`the proxy sent bytes after its CONNECT answer for ${authority}`));
            } else {
                finish(null, raw);
            }
        };
        raw.on('data', onData);
        raw.once('error', (e) => finish(e));
        raw.once('close', () => finish(new Error(`the proxy closed the connection before answering CONNECT ${authority}`)));
        raw.setTimeout(connectTimeout, () => {
            const e = new Error(`the proxy did not answer CONNECT ${authority} in time`);
            e.code = 'ETIMEDOUT';
            finish(e);
        });
    }

    // fetch: undici's global dispatcher is made on its first use; make it now, then put an Agent
    // of the same class in its place whose connections go through the tunnel. When Node made a
    // proxying dispatcher itself (EnvHttpProxyAgent, NODE_USE_ENV_PROXY), or none exists, nothing.
    function undiciConnect(options, callback) {
        const port = Number(options.port) || (options.protocol === 'https:' ? 443 : 80);
        const servername = options.servername || (net.isIP(options.hostname) ? undefined : options.hostname);
        const secure = (socket) => {
            const s = tls.connect({ socket, host: options.hostname, port, servername, ALPNProtocols: ['http/1.1'] });
            let settled = false;
            s.once('secureConnect', () => { if (!settled) { settled = true; callback(null, s); } });
            s.once('error', (e) => { if (!settled) { settled = true; s.destroy(); callback(e); } });
        };
        if (options.protocol !== 'https:') {
            const s = net.connect({ host: options.hostname, port });
            s.once('connect', () => callback(null, s)).once('error', callback);
        } else if (!proxied(options.hostname, port)) {
            secure(undefined);
        } else {
            openTunnel(options.hostname, port, (error, socket) => (error ? callback(error) : secure(socket)));
        }
    }
    function hookFetch() {
        const key = Symbol.for('undici.globalDispatcher.1');
        if (typeof globalThis.fetch !== 'function') return;
        if (globalThis[key] === undefined) {
            try {
                globalThis.fetch('data:,').catch(() => {});
            } catch {
                return;
            }
        }
        const current = globalThis[key];
        if (!current || current.constructor.name !== 'Agent') return;
        const Agent = current.constructor;
        Object.defineProperty(globalThis, key, {
            value: new Agent({ connect: undiciConnect }),
            writable: true,
            enumerable: false,
            configurable: false,
        });
    }

    // A stream over the tunnel to host:port, usable at once: what TLS writes before the tunnel is
    // open waits for it. Node's http client takes a connection handed over later for a reused one
    // and checks it for unread bytes (22.2x, 24.x), which a fresh TLS handshake has; a connection
    // given at once is not checked.
    function tunnelStream(host, port) {
        let raw = null;
        let waiting = null;
        const stream = new Duplex({
            read() {
                if (raw) raw.resume();
            },
            write(chunk, encoding, callback) {
                if (raw) raw.write(chunk, callback);
                else waiting = () => raw.write(chunk, callback);
            },
            final(callback) {
                if (raw) raw.end(callback);
                else callback();
            },
            destroy(error, callback) {
                if (raw) raw.destroy();
                callback(error);
            },
        });
        openTunnel(host, port, (error, socket) => {
            if (error) return stream.destroy(error);
            if (stream.destroyed) return socket.destroy();
            raw = socket;
            raw.on('data', (chunk) => { if (!stream.push(chunk)) raw.pause(); });
            raw.on('end', () => stream.push(null));
            raw.on('error', (e) => stream.destroy(e));
            raw.on('close', () => stream.destroy());
            raw.resume();
            if (waiting) waiting();
            waiting = null;
        });
        return stream;
    }

    // https agents (the global one and any the program makes) open their connection on the tunnel,
    // keeping Node's own TLS set-up and session cache. Agents Node configured with its own proxy
    // support (options.proxyEnv) are left to it.
    function hookAgents() {
        const original = https.Agent.prototype.createConnection;
        https.Agent.prototype.createConnection = function createConnection(options, callback) {
            const nativeProxy = this.options && this.options.proxyEnv;
            if (nativeProxy || typeof options !== 'object' || options.socket || options.path ||
                !proxied(options.host, options.port || 443)) {
                return original.apply(this, arguments);
            }
            return original.call(this, { ...options, socket: tunnelStream(options.host, options.port || 443) }, callback);
        };
    }

    // Requests that bring their own createConnection and no agent (ws does) bypass every agent,
    // Node's own proxy support included: their connection function gets the tunnel as its socket.
    function tunnelledConnection(create, host, port) {
        return function createConnection(options, callback) {
            return create.call(this, { ...options, socket: tunnelStream(host, port) }, callback);
        };
    }
    function hookRequests() {
        for (const name of ['request', 'get']) {
            const original = https[name];
            https[name] = function (...args) {
                const at = args.findIndex((a) => a && typeof a === 'object' && !(a instanceof URL));
                const options = at >= 0 ? args[at] : undefined;
                if (options && typeof options.createConnection === 'function' && options.agent == null &&
                    !options.socketPath) {
                    const url = typeof args[0] === 'string' ? new URL(args[0]) : args[0] instanceof URL ? args[0] : undefined;
                    const host = options.host || options.hostname || (url && url.hostname) || 'localhost';
                    const port = Number(options.port || (url && url.port) || 443);
                    if (proxied(host, port))
                        args[at] = { ...options, createConnection: tunnelledConnection(options.createConnection, host, port) };
                }
                return original.apply(this, args);
            };
        }
    }

    hookFetch();
    hookAgents();
    hookRequests();
})();
)js";

} // namespace

std::string_view NodePreload::script() {
    return kScript;
}

std::filesystem::path NodePreload::write(const std::filesystem::path& directory) {
    const auto file = directory / fileName;
    if (readFile(file) != kScript) writeFileAtomically(file, kScript, 0644);
    return file;
}

std::string NodePreload::nodeOptions(const std::string& existing, const std::filesystem::path& preload) {
    std::string quoted = "\"";
    for (char c : preload.string()) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    const std::string require = "--require " + quoted;
    if (existing.find(require) != std::string::npos) return existing;
    return existing.empty() ? require : existing + " " + require;
}

} // namespace verdaquin
