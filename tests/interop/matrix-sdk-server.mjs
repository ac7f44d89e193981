// SDK server for the interop matrix, with the same two tools as
// pelva-echo-server: echo (returns "text") and notify (sends "count"
// notifications/message, then answers).
//
//   node matrix-sdk-server.mjs --stdio
//   node matrix-sdk-server.mjs --http [--json]   Streamable HTTP; --json answers POSTs with JSON bodies
//   node matrix-sdk-server.mjs --sse             legacy HTTP+SSE
//
// The HTTP modes listen on 127.0.0.1 with a free port and print their URL as the first line.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

const mode = process.argv[2];
const jsonAnswers = process.argv.includes('--json');

const waitFor = async (condition) => {
    for (let i = 0; i < 500 && !condition(); ++i) await new Promise((resolve) => setTimeout(resolve, 10));
};

// In JSON-answer mode a POST cannot carry notifications: they go on the
// standalone GET stream, which the client opens after initialize.
function createServerFor(getTransport) {
    const server = new McpServer({ name: 'matrix-sdk-server', version: '1.0.0' }, { capabilities: { logging: {} } });
    server.registerTool('echo', { description: 'Returns the text it is given.', inputSchema: { text: z.string() } },
        async ({ text }) => ({ content: [{ type: 'text', text }] }));
    server.registerTool('notify', { description: 'Sends COUNT notifications/message, then answers.', inputSchema: { count: z.number().int().min(0).optional() } },
        async ({ count = 1 }, extra) => {
            for (let i = 1; i <= count; ++i) {
                const notification = { method: 'notifications/message', params: { level: 'info', logger: 'matrix-sdk-server', data: `notification ${i} of ${count}` } };
                if (jsonAnswers) {
                    // The SDK keeps the standalone stream in a private map; wait until the client's GET is registered there.
                    const web = getTransport()._webStandardTransport;
                    await waitFor(() => web?._streamMapping?.has?.('_GET_stream') ?? true);
                    await server.server.notification(notification);
                } else {
                    await extra.sendNotification(notification);
                }
            }
            return { content: [{ type: 'text', text: `sent ${count} notifications` }] };
        });
    return server;
}

function readBody(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        req.on('data', (chunk) => chunks.push(chunk));
        req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        req.on('error', reject);
    });
}

function listen(handler) {
    const http = createServer((req, res) => handler(req, res).catch((error) => {
        console.error(`matrix-sdk-server: ${error?.stack ?? error}`);
        if (!res.headersSent) res.writeHead(500).end();
    }));
    http.listen(0, '127.0.0.1', () => {
        const path = mode === '--sse' ? '/sse' : '/mcp';
        console.log(`http://127.0.0.1:${http.address().port}${path}`);
    });
}

if (mode === '--stdio') {
    await createServerFor(() => undefined).connect(new StdioServerTransport());
} else if (mode === '--http') {
    const sessions = new Map();
    listen(async (req, res) => {
        const sessionId = req.headers['mcp-session-id'];
        let body;
        if (req.method === 'POST') {
            const text = await readBody(req);
            body = text ? JSON.parse(text) : undefined;
        }
        let transport = sessionId ? sessions.get(sessionId) : undefined;
        if (!transport && req.method === 'POST' && isInitializeRequest(body)) {
            transport = new StreamableHTTPServerTransport({
                sessionIdGenerator: () => randomUUID(),
                enableJsonResponse: jsonAnswers,
                onsessioninitialized: (id) => sessions.set(id, transport),
            });
            transport.onclose = () => sessions.delete(transport.sessionId);
            const created = transport;
            await createServerFor(() => created).connect(transport);
        }
        if (!transport) {
            res.writeHead(sessionId ? 404 : 400, { 'Content-Type': 'application/json' })
                .end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32000, message: 'No valid session' } }));
            return;
        }
        await transport.handleRequest(req, res, body);
    });
} else if (mode === '--sse') {
    const sessions = new Map();
    listen(async (req, res) => {
        const url = new URL(req.url, 'http://127.0.0.1');
        if (req.method === 'GET' && url.pathname === '/sse') {
            const transport = new SSEServerTransport('/messages', res);
            sessions.set(transport.sessionId, transport);
            res.on('close', () => sessions.delete(transport.sessionId));
            await createServerFor(() => transport).connect(transport);
        } else if (req.method === 'POST' && url.pathname === '/messages') {
            const transport = sessions.get(url.searchParams.get('sessionId'));
            if (!transport) {
                res.writeHead(404).end('Unknown session');
                return;
            }
            await transport.handlePostMessage(req, res);
        } else {
            res.writeHead(404).end();
        }
    });
} else {
    console.error('usage: matrix-sdk-server.mjs --stdio | --http [--json] | --sse');
    process.exit(2);
}
