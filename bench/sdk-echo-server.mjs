// The benchmarks' MCP server written with the official TypeScript SDK (pinned
// with the interop packages under tests/interop/). It offers the same two tools
// as pelva-echo-server: echo (returns its text) and notify (sends "count"
// notifications/message on the standalone event stream, blocks for "blockMs",
// then answers).
//
//   node sdk-echo-server.mjs --stdio
//   node sdk-echo-server.mjs --http http://127.0.0.1:PORT/PATH [--sse-answers]
//   node sdk-echo-server.mjs --http https://127.0.0.1:PORT/PATH --tls-cert FILE --tls-key FILE
//   node sdk-echo-server.mjs --legacy-sse http://127.0.0.1:PORT/sse
//
// Streamable HTTP answers POSTs with JSON bodies, the SDK's fastest mode and
// the one pelva's server uses; --sse-answers keeps the SDK's default of
// answering every POST with an event stream. An https URL serves over TLS with
// node's own https module, the certificate chain and key given as PEM files.
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';

const modules = new URL('../tests/interop/node_modules/', import.meta.url);
const load = (path) => import(new URL(path, modules).href);
const { McpServer } = await load('@modelcontextprotocol/sdk/dist/esm/server/mcp.js');
const { StdioServerTransport } = await load('@modelcontextprotocol/sdk/dist/esm/server/stdio.js');
const { StreamableHTTPServerTransport } = await load('@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js');
const { SSEServerTransport } = await load('@modelcontextprotocol/sdk/dist/esm/server/sse.js');
const { z } = await load('zod/index.js');

// Large enough for the 60 MiB memory test, like pelva's 64 MiB bound; the SDK's
// defaults are 10 MiB per stdio line and 4 MiB per HTTP request body.
const maxBufferSize = 128 * 1024 * 1024;

function createServer() {
    const server = new McpServer({ name: 'sdk-echo-server', version: '1.0.0' }, { capabilities: { logging: {} } });
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given.', inputSchema: { text: z.string() } },
        async ({ text }) => ({ content: [{ type: 'text', text }] }),
    );
    server.registerTool(
        'notify',
        {
            description: 'Sends COUNT notifications/message to the client, then answers.',
            inputSchema: {
                count: z.number().int().min(0).max(1000000).optional(),
                text: z.string().optional(),
                blockMs: z.number().int().min(0).max(10000).optional(),
            },
        },
        async ({ count = 1, text = 'notification', blockMs = 0 }) => {
            for (let i = 1; i <= count; ++i) {
                await server.server.notification({
                    method: 'notifications/message',
                    params: { level: 'info', logger: 'sdk-echo-server', data: `${text} ${i} of ${count}` },
                });
            }
            // A host doing synchronous work: the event loop is blocked, not yielded.
            if (blockMs > 0)
                Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, blockMs);
            return { content: [{ type: 'text', text: `sent ${count} notifications` }] };
        },
    );
    return server;
}

function fail(text) {
    console.error(`sdk-echo-server: ${text}`);
    process.exit(2);
}

const args = process.argv.slice(2);
const mode = args[0];

if (mode === '--stdio') {
    const server = createServer();
    process.stdin.on('end', () => process.exit(0));
    await server.connect(new StdioServerTransport(process.stdin, process.stdout, { maxBufferSize }));
} else if (mode === '--http' || mode === '--legacy-sse') {
    if (!args[1])
        fail(`${mode} needs a URL`);
    const url = new URL(args[1]);
    const option = (name) => {
        const at = args.indexOf(name);
        return at < 0 ? undefined : args[at + 1];
    };
    let tls;
    if (url.protocol === 'https:') {
        const [cert, key] = [option('--tls-cert'), option('--tls-key')];
        if (!cert || !key)
            fail('an https URL needs --tls-cert FILE and --tls-key FILE');
        tls = { cert: readFileSync(cert), key: readFileSync(key) };
    }
    const listen = (handler) => {
        const onRequest = (req, res) => {
            handler(req, res).catch((error) => {
                console.error(`sdk-echo-server: ${error?.message ?? error}`);
                if (!res.headersSent)
                    res.writeHead(500).end();
            });
        };
        const httpServer = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
        httpServer.listen(Number(url.port), url.hostname, () => console.log(url.href));
    };
    const pathOf = (req) => new URL(req.url, 'http://localhost').pathname;

    if (mode === '--http') {
        // One transport per session, found by its Mcp-Session-Id, as the SDK's
        // own examples serve many clients at once; a request without a session
        // id gets a fresh transport, which only initialize turns into a session.
        const sessions = new Map();
        const jsonAnswers = !args.includes('--sse-answers');
        listen(async (req, res) => {
            if (pathOf(req) !== url.pathname) {
                res.writeHead(404).end();
                return;
            }
            const sessionId = req.headers['mcp-session-id'];
            let transport = sessionId === undefined ? undefined : sessions.get(sessionId);
            if (sessionId !== undefined && !transport) {
                res.writeHead(404, { 'Content-Type': 'application/json' }).end(JSON.stringify({
                    jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null,
                }));
                return;
            }
            if (!transport) {
                transport = new StreamableHTTPServerTransport({
                    sessionIdGenerator: () => randomUUID(),
                    enableJsonResponse: jsonAnswers,
                    maxRequestBodySize: maxBufferSize,
                    onsessioninitialized: (id) => sessions.set(id, transport),
                });
                transport.onclose = () => {
                    if (transport.sessionId)
                        sessions.delete(transport.sessionId);
                };
                await createServer().connect(transport);
            }
            await transport.handleRequest(req, res);
        });
    } else {
        const sessions = new Map();
        listen(async (req, res) => {
            const path = pathOf(req);
            if (req.method === 'GET' && path === url.pathname) {
                const transport = new SSEServerTransport('/messages', res);
                sessions.set(transport.sessionId, transport);
                res.on('close', () => sessions.delete(transport.sessionId));
                await createServer().connect(transport);
            } else if (req.method === 'POST' && path === '/messages') {
                const sessionId = new URL(req.url, 'http://localhost').searchParams.get('sessionId');
                const transport = sessions.get(sessionId);
                if (!transport) {
                    res.writeHead(404).end();
                    return;
                }
                await transport.handlePostMessage(req, res);
            } else {
                res.writeHead(404).end();
            }
        });
    }
} else {
    fail('usage: sdk-echo-server.mjs --stdio | --http URL [--sse-answers] [--tls-cert FILE --tls-key FILE] | --legacy-sse URL');
}
