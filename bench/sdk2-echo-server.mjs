// The benchmarks' MCP server for the stateless revision (2026-07-28), written
// with the official SDK's second major version (`@modelcontextprotocol/server`
// 2.5.0, pinned with the interop packages under tests/interop/). It offers the
// echo tool of pelva-echo-server (returns its text as it is).
//
//   node sdk2-echo-server.mjs --http http://127.0.0.1:PORT/PATH
//
// The SDK's handler serves web-standard Requests; node's http server is
// bridged to it here the way the SDK's documentation shows for plain
// node:http (its node adapter package is not among the pinned peers). It
// answers each request with one JSON body, as pelva does, since the echo
// sends nothing before its result. Requests of the older revisions are
// refused (-32022): the row measures the stateless path only.
import http from 'node:http';

const modules = new URL('../tests/interop/node_modules/', import.meta.url);
const load = (path) => import(new URL(path, modules).href);
const { McpServer, createMcpHandler } = await load('@modelcontextprotocol/server/dist/index.mjs');
const z = await load('zod/v4/index.js');

function fail(text) {
    console.error(`sdk2-echo-server: ${text}`);
    process.exit(2);
}

const args = process.argv.slice(2);
if (args[0] !== '--http' || !args[1])
    fail('usage: sdk2-echo-server.mjs --http http://127.0.0.1:PORT/PATH');
const url = new URL(args[1]);

const handler = createMcpHandler(() => {
    const server = new McpServer({ name: 'sdk2-echo-server', version: '2.5.0' }, { capabilities: { tools: {} } });
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given.', inputSchema: z.object({ text: z.string() }) },
        async ({ text }) => ({ content: [{ type: 'text', text }] }),
    );
    return server;
}, { legacy: 'reject', onerror: (error) => console.error(`sdk2-echo-server: ${error.message}`) });

const pathOf = (req) => new URL(req.url, 'http://localhost').pathname;
const server = http.createServer(async (req, res) => {
    if (pathOf(req) !== url.pathname) {
        res.writeHead(404).end();
        return;
    }
    try {
        const chunks = [];
        for await (const chunk of req)
            chunks.push(chunk);
        const headers = new Headers();
        for (const [name, value] of Object.entries(req.headers))
            headers.set(name, Array.isArray(value) ? value.join(', ') : value);
        const abort = new AbortController();
        res.on('close', () => abort.abort());
        const request = new Request(`http://${req.headers.host}${req.url}`, {
            method: req.method,
            headers,
            body: ['GET', 'HEAD'].includes(req.method) ? undefined : Buffer.concat(chunks),
            signal: abort.signal,
        });
        const response = await handler.fetch(request);
        res.writeHead(response.status, Object.fromEntries(response.headers));
        if (response.body) {
            for await (const chunk of response.body)
                res.write(chunk);
        }
        res.end();
    } catch (error) {
        console.error(`sdk2-echo-server: ${error?.stack ?? error}`);
        if (!res.headersSent)
            res.writeHead(500);
        res.end();
    }
});
server.listen(Number(url.port), url.hostname, () => console.log(url.href));
