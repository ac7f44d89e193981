// MCP server over standard input and output, written with the official
// TypeScript SDK, for tst_stdioclient_interop. It offers one tool, "echo",
// and ends when its standard input ends.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const server = new McpServer({ name: 'interop-stdio-server', version: '1.0.0' });

server.registerTool(
    'echo',
    {
        description: 'Returns the text it is given.',
        inputSchema: { text: z.string() },
    },
    async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
);

// Standard output carries the protocol; diagnostics go to standard error.
console.error('interop-stdio-server: ready');

const transport = new StdioServerTransport();
process.stdin.on('end', () => {
    server.close().finally(() => process.exit(0));
});
await server.connect(transport);
