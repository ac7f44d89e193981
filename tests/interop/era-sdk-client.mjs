// Client written with the official SDK's second major version, for the era
// interop tests: connects over stdio or Streamable HTTP in the given
// negotiation mode, lists the tools and calls echo.
//
//   node era-sdk-client.mjs legacy|auto|2026-07-28 COMMAND [ARG...]
//   node era-sdk-client.mjs legacy|auto|2026-07-28 http://HOST:PORT/PATH
//
// "legacy" is the SDK's default (initialize only), "auto" asks server/discover
// first, a version pins the client to that stateless revision. Prints one JSON
// line with what it saw; exits 0 when every step worked.
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

const [mode, command, ...commandArgs] = process.argv.slice(2);
if (!mode || !command) {
    console.error('usage: era-sdk-client.mjs legacy|auto|VERSION COMMAND [ARG...]');
    process.exit(2);
}
const fail = (error) => {
    console.error(`era-sdk-client: ${error?.code ?? ''} ${error?.stack ?? error}`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 20000);

const options = mode === 'legacy' ? {} : { versionNegotiation: { mode: mode === 'auto' ? 'auto' : { pin: mode } } };
const client = new Client({ name: 'era-sdk-client', version: '2.5.0' }, options);
// The whole environment: sanitizer settings must reach the child.
const transport = /^https?:\/\//.test(command)
    ? new StreamableHTTPClientTransport(new URL(command))
    : new StdioClientTransport({ command, args: commandArgs, env: process.env, stderr: 'inherit' });
try {
    await client.connect(transport);
    const tools = (await client.listTools()).tools.map((tool) => tool.name);
    const echo = await client.callTool({ name: 'echo', arguments: { text: 'era hé' } });
    console.log(JSON.stringify({
        era: client.getProtocolEra(),
        protocolVersion: client.getNegotiatedProtocolVersion(),
        server: client.getServerVersion()?.name,
        tools,
        echo: echo.content?.[0]?.text,
    }));
    clearTimeout(timer);
    await client.close();
    process.exit(0);
} catch (error) {
    fail(error);
}
