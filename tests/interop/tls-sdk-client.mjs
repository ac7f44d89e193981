// SDK client for tst_streamablehttp_tls: calls pelva-echo-server over
// HTTPS. The server's CA comes from NODE_EXTRA_CA_CERTS, as for any node
// program that trusts a private CA.
//
//   node tls-sdk-client.mjs URL
//
// Prints one JSON line with what it saw and exits 0, or prints the error on
// standard error and exits 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const fail = (error) => {
    // The TLS reason sits in the cause of fetch's error.
    const cause = error?.cause?.code ?? error?.cause?.message ?? '';
    console.error(`tls-sdk-client: ${error?.message ?? error} ${cause}`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 20000);

const transport = new StreamableHTTPClientTransport(new URL(process.argv[2]));
const client = new Client({ name: 'pelva-tls-client', version: '1.0.0' });

try {
    await client.connect(transport);
    const echo = await client.callTool({ name: 'echo', arguments: { text: 'over TLS' } });
    await transport.terminateSession();
    await client.close();
    clearTimeout(timer);
    console.log(JSON.stringify({
        server: client.getServerVersion()?.name ?? null,
        echo: echo.content?.[0]?.text ?? null,
    }));
    process.exit(0);
} catch (error) {
    fail(error);
}
