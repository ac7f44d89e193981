// Streamable HTTP MCP server behind OAuth for tst_oauthinterop: the official
// SDK's McpServer guarded by its requireBearerAuth middleware, with the SDK's
// auth router (in-memory provider of the SDK's examples, which approves every
// authorization at once) as the authorization server on a port of its own.
// Listens on 127.0.0.1 with ephemeral ports and prints the MCP server's port
// as the first line on stdout. Prints "bearer at authorization server" if a
// bearer token ever reaches the authorization server, and "authorized call"
// for every tool call that passed the middleware.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import express from 'express';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl, mcpAuthMetadataRouter, createOAuthMetadata } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

function say(line) {
    process.stdout.write(`${line}\n`);
}

function listen(app) {
    return new Promise((resolve) => {
        const server = http.createServer(app).listen(0, '127.0.0.1', () => resolve(server));
    });
}

const authApp = express();
const mcpApp = express();
const authServer = await listen(authApp);
const mcpServer = await listen(mcpApp);
const issuerUrl = new URL(`http://127.0.0.1:${authServer.address().port}/`);
const mcpUrl = new URL(`http://127.0.0.1:${mcpServer.address().port}/mcp`);

const provider = new DemoInMemoryAuthProvider((resource) => resource?.toString() === mcpUrl.toString());
authApp.use((req, _res, next) => {
    if ((req.headers.authorization ?? '').toLowerCase().startsWith('bearer'))
        say('bearer at authorization server');
    next();
});
authApp.use(mcpAuthRouter({ provider, issuerUrl, resourceServerUrl: mcpUrl, scopesSupported: ['mcp:tools'] }));

// The resource server publishes its own metadata naming the authorization server.
const oauthMetadata = createOAuthMetadata({ provider, issuerUrl, scopesSupported: ['mcp:tools'] });
mcpApp.use(mcpAuthMetadataRouter({ oauthMetadata, resourceServerUrl: mcpUrl, scopesSupported: ['mcp:tools'] }));
mcpApp.use(express.json());
const guard = requireBearerAuth({
    verifier: provider,
    resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl),
});

function createServer() {
    const server = new McpServer({ name: 'oauth-peer', version: '1.0.0' });
    server.registerTool(
        'echo',
        { description: 'Returns the text it is given', inputSchema: { text: z.string() } },
        async ({ text }) => {
            say('authorized call');
            return { content: [{ type: 'text', text }] };
        },
    );
    return server;
}

const transports = new Map();
mcpApp.all('/mcp', guard, async (req, res) => {
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (req.method === 'POST' && !sessionId && isInitializeRequest(req.body)) {
        transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: true,
            onsessioninitialized: (id) => transports.set(id, transport),
            onsessionclosed: (id) => transports.delete(id),
        });
        await createServer().connect(transport);
    }
    if (!transport) {
        res.status(404).json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
        return;
    }
    await transport.handleRequest(req, res, req.body);
});

say(String(mcpServer.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
