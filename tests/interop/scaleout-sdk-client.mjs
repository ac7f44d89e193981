// Client written with the official SDK's second major version, for the
// scale-out test: connects over Streamable HTTP in the given negotiation mode,
// lists the tools, calls echo COUNT times with its own texts and, with a
// session, ends it with DELETE.
//
//   node scaleout-sdk-client.mjs legacy|VERSION URL --text TEXT [--count N]
//
// "legacy" is the SDK's default (initialize, then a session); a version pins
// the client to that stateless revision. Prints one JSON line with what it
// saw; exits 0 when every step worked.
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const [mode, address, ...rest] = process.argv.slice(2);
let text;
let count = 3;
for (let i = 0; i < rest.length; ++i) {
    if (rest[i] === '--text') text = rest[++i];
    else if (rest[i] === '--count') count = Number(rest[++i]);
    else throw new Error(`unexpected argument ${rest[i]}`);
}
if (!mode || !address || !text) {
    console.error('usage: scaleout-sdk-client.mjs legacy|VERSION URL --text TEXT [--count N]');
    process.exit(2);
}
const fail = (error) => {
    console.error(`scaleout-sdk-client: ${error?.code ?? ''} ${error?.stack ?? error}`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 60000);

const options = mode === 'legacy' ? {} : { versionNegotiation: { mode: { pin: mode } } };
const client = new Client({ name: 'scaleout-sdk-client', version: '2.5.0' }, options);
const transport = new StreamableHTTPClientTransport(new URL(address));
try {
    await client.connect(transport);
    const sessionId = transport.sessionId;
    const tools = (await client.listTools()).tools.map((tool) => tool.name);
    const echoes = [];
    for (let i = 1; i <= count; ++i) {
        const echo = await client.callTool({ name: 'echo', arguments: { text: `${text} ${i}` } });
        echoes.push(echo.content?.[0]?.text);
    }
    if (sessionId !== undefined)
        await transport.terminateSession();
    console.log(JSON.stringify({
        era: client.getProtocolEra(),
        protocolVersion: client.getNegotiatedProtocolVersion(),
        sessionId: sessionId ?? null,
        tools,
        echoes,
    }));
    clearTimeout(timer);
    await client.close();
    process.exit(0);
} catch (error) {
    fail(error);
}
