// MCP server over Streamable HTTP, written with the official SDK's second
// major version, for the era tests and the conformance runs at the stateless
// revision. It offers one tool, "echo", on http://127.0.0.1:PORT/mcp.
//
//   node era-http-server.mjs modern|dual [PORT]
//
// "modern" serves the 2026-07-28 revision only, "dual" also serves the older
// revisions (stateless, per request). Prints its URL as the first line and
// runs until its standard input ends.
import http from 'node:http';
import { McpServer, createMcpHandler } from '@modelcontextprotocol/server';
import * as z from 'zod/v4';

const mode = process.argv[2] ?? 'dual';
if (!['modern', 'dual'].includes(mode)) {
    console.error(`era-http-server: unknown mode ${mode}`);
    process.exit(2);
}
const port = Number(process.argv[3] ?? 0);

const handler = createMcpHandler(() => {
    const server = new McpServer({ name: `era-http-server-${mode}`, version: '2.5.0' },
                                 { capabilities: { tools: {} } });
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given.', inputSchema: z.object({ text: z.string() }) },
        async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
    );
    return server;
}, { legacy: mode === 'modern' ? 'reject' : 'stateless', onerror: (error) => console.error(`era-http-server: ${error.message}`) });

// node:http in, web Request/Response through the handler, node:http out.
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
        const response = await handler.fetch(request);
        res.writeHead(response.status, Object.fromEntries(response.headers));
        if (response.body) {
            for await (const chunk of response.body) res.write(chunk);
        }
        res.end();
    } catch (error) {
        console.error(`era-http-server: ${error.stack ?? error}`);
        if (!res.headersSent) res.writeHead(500);
        res.end();
    }
});
server.listen(port, '127.0.0.1', () => {
    console.log(`http://127.0.0.1:${server.address().port}/mcp`);
});
process.stdin.on('end', () => { handler.close(); server.close(); process.exit(0); });
process.stdin.resume();
