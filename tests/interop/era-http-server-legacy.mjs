// MCP server over Streamable HTTP that serves the initialize-based revisions
// only (sessions, no stateless revision), written with the official SDK's
// second major version, for the era tests of pelva's client. It offers one
// tool, "echo", on http://127.0.0.1:PORT/mcp.
//
//   node era-http-server-legacy.mjs [PORT]
//
// Prints its URL as the first line and runs until its standard input ends.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer, WebStandardStreamableHTTPServerTransport } from '@modelcontextprotocol/server';
import * as z from 'zod/v4';

const port = Number(process.argv[2] ?? 0);
const sessions = new Map();

function makeServer() {
    const server = new McpServer({ name: 'era-http-server-legacy', version: '2.5.0' }, { capabilities: { tools: {} } });
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given.', inputSchema: z.object({ text: z.string() }) },
        async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
    );
    return server;
}

// A session's transport, or a new one for a request without a session (the
// transport itself refuses anything but initialize there).
async function transportFor(request) {
    const id = request.headers.get('mcp-session-id');
    if (id && sessions.has(id))
        return sessions.get(id);
    const transport = new WebStandardStreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sessionId) => sessions.set(sessionId, transport),
    });
    transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
    await makeServer().connect(transport);
    return transport;
}

// node:http in, web Request/Response through the transport, node:http out.
const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const headers = new Headers();
    for (const [name, value] of Object.entries(req.headers))
        headers.set(name, Array.isArray(value) ? value.join(', ') : value);
    const abort = new AbortController();
    res.on('close', () => abort.abort());
    const request = new Request(`http://${req.headers.host}${req.url}`, {
        method: req.method, headers, body: ['GET', 'HEAD'].includes(req.method) ? undefined : body, signal: abort.signal,
    });
    try {
        const response = await (await transportFor(request)).handleRequest(request);
        res.writeHead(response.status, Object.fromEntries(response.headers));
        if (response.body) {
            for await (const chunk of response.body) res.write(chunk);
        }
        res.end();
    } catch (error) {
        if (!abort.signal.aborted)
            console.error(`era-http-server-legacy: ${error.stack ?? error}`);
        if (!res.headersSent) res.writeHead(500);
        res.end();
    }
});
server.listen(port, '127.0.0.1', () => {
    console.log(`http://127.0.0.1:${server.address().port}/mcp`);
});
process.stdin.on('end', () => { server.close(); process.exit(0); });
process.stdin.resume();
