// Streamable HTTP MCP server for tst_streamablehttpclientinterop: the official
// SDK's McpServer and StreamableHTTPServerTransport on node's http module, one
// stateful session per initialize.
// Usage: node streamable-http-server.mjs [json]
// With "json" the POST answers are JSON bodies (enableJsonResponse), otherwise
// event streams. Listens on 127.0.0.1 with an ephemeral port and prints the port
// as the first line on stdout, then "stream open" when a standalone GET event
// stream is established and "session closed" when a client DELETEs its session.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const jsonResponses = process.argv[2] === 'json';
const transports = new Map();

function say(line) {
    process.stdout.write(`${line}\n`);
}

function createServer() {
    const server = new McpServer(
        { name: 'streamable-http-peer', version: '1.0.0' },
        { capabilities: { logging: {} } },
    );
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given', inputSchema: { text: z.string() } },
        async ({ text }) => ({ content: [{ type: 'text', text }] }),
    );
    server.registerTool(
        'notify',
        {
            description: 'Sends a log message on the request stream and one on the standalone stream',
            inputSchema: { text: z.string() },
        },
        async ({ text }, extra) => {
            // Related to the request: travels on the POST's event stream (dropped in JSON mode).
            await extra.sendNotification({ method: 'notifications/message', params: { level: 'info', data: `request: ${text}` } });
            // Unrelated: travels on the standalone GET stream.
            await server.server.sendLoggingMessage({ level: 'info', data: `standalone: ${text}` });
            return { content: [{ type: 'text', text: 'notified' }] };
        },
    );
    return server;
}

async function readJson(req) {
    const chunks = [];
    for await (const chunk of req)
        chunks.push(chunk);
    return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

async function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== '/mcp') {
        res.writeHead(404).end();
        return;
    }
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? transports.get(sessionId) : undefined;

    if (req.method === 'POST') {
        const body = await readJson(req);
        if (!sessionId && isInitializeRequest(body)) {
            transport = new StreamableHTTPServerTransport({
                sessionIdGenerator: () => randomUUID(),
                enableJsonResponse: jsonResponses,
                onsessioninitialized: (id) => transports.set(id, transport),
                onsessionclosed: (id) => {
                    transports.delete(id);
                    say('session closed');
                },
            });
            await createServer().connect(transport);
        }
        if (!transport) {
            res.writeHead(sessionId ? 404 : 400).end();
            return;
        }
        await transport.handleRequest(req, res, body);
        return;
    }

    if (!transport) {
        res.writeHead(sessionId ? 404 : 400).end();
        return;
    }
    if (req.method === 'GET') {
        // The stream is registered by the time its head goes out.
        const opened = setInterval(() => {
            if (!res.headersSent)
                return;
            clearInterval(opened);
            if (res.statusCode === 200)
                say('stream open');
        }, 5);
        res.on('close', () => clearInterval(opened));
    }
    await transport.handleRequest(req, res);
}

const httpServer = http.createServer((req, res) => {
    handle(req, res).catch((error) => {
        process.stderr.write(`streamable-http-server: ${error}\n`);
        if (!res.headersSent)
            res.writeHead(500).end();
    });
});

httpServer.listen(0, '127.0.0.1', () => {
    say(`${httpServer.address().port}`);
});

// The test ends the peer by closing its stdin (or killing it).
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
