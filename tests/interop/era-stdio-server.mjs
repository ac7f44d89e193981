// MCP server over standard input and output, written with the official SDK's
// second major version, for the era interop tests. It offers one tool, "echo".
// The argument picks the revisions it serves: "modern" (2026-07-28 only),
// "dual" (both eras on one connection, the era chosen by the first message) or
// "legacy" (initialize-based revisions only). It ends when its input ends.
import { McpServer } from '@modelcontextprotocol/server';
import { StdioServerTransport, serveStdio } from '@modelcontextprotocol/server/stdio';
import * as z from 'zod/v4';

const mode = process.argv[2] ?? 'dual';
if (!['modern', 'dual', 'legacy'].includes(mode)) {
    console.error(`era-stdio-server: unknown mode ${mode}`);
    process.exit(2);
}

function makeServer() {
    const server = new McpServer({ name: `era-stdio-server-${mode}`, version: '2.5.0' },
                                 { capabilities: { tools: {} } });
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given.', inputSchema: z.object({ text: z.string() }) },
        async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
    );
    return server;
}

// Standard output carries the protocol; diagnostics go to standard error.
console.error(`era-stdio-server: ready (${mode})`);
process.stdin.on('end', () => process.exit(0));

if (mode === 'legacy') {
    await makeServer().connect(new StdioServerTransport());
} else {
    serveStdio(() => makeServer(), {
        legacy: mode === 'modern' ? 'reject' : 'serve',
        onerror: (error) => console.error(`era-stdio-server: ${error.message}`),
    });
}
