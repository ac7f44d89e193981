// Legacy HTTP+SSE MCP server for tst_sseclientinterop: the official SDK's
// SSEServerTransport on node's http module, one "echo" tool.
// Listens on 127.0.0.1 with an ephemeral port and prints the port as the first
// line on stdout; prints "stream closed" when a client's event stream ends.
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { z } from 'zod';

const transports = new Map();

function createServer() {
    const server = new McpServer({ name: 'legacy-sse-peer', version: '1.0.0' });
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given', inputSchema: { text: z.string() } },
        async ({ text }) => ({ content: [{ type: 'text', text }] }),
    );
    return server;
}

const httpServer = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
        if (req.method === 'GET' && url.pathname === '/sse') {
            const transport = new SSEServerTransport('/messages', res);
            transports.set(transport.sessionId, transport);
            res.on('close', () => {
                transports.delete(transport.sessionId);
                process.stdout.write('stream closed\n');
            });
            await createServer().connect(transport);
            return;
        }
        if (req.method === 'POST' && url.pathname === '/messages') {
            const transport = transports.get(url.searchParams.get('sessionId'));
            if (!transport) {
                res.writeHead(404).end('Unknown session');
                return;
            }
            await transport.handlePostMessage(req, res);
            return;
        }
        res.writeHead(404).end();
    } catch (error) {
        process.stderr.write(`legacy-sse-server: ${error}\n`);
        if (!res.headersSent)
            res.writeHead(500).end();
    }
});

httpServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${httpServer.address().port}\n`);
});

// The test ends the peer by closing its stdin (or killing it).
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
