// SDK client for the interop matrix: initialize, tools/list, tools/call echo,
// then tools/call notify while counting the server's notifications/message.
//
//   node matrix-sdk-client.mjs --http URL [--count N] [--text TEXT]
//   node matrix-sdk-client.mjs --stdio COMMAND [ARG...]
//
// Prints one JSON line with what it saw; exits 0 when every step worked.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const args = process.argv.slice(2);
let count = 2;
let text = 'hello from the SDK client';
let transport;
let http = false;
for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--count') count = Number(args[++i]);
    else if (args[i] === '--text') text = args[++i];
    else if (args[i] === '--http') { transport = new StreamableHTTPClientTransport(new URL(args[++i])); http = true; }
    else if (args[i] === '--stdio') {
        // The whole environment: sanitizer settings must reach the child.
        transport = new StdioClientTransport({ command: args[i + 1], args: args.slice(i + 2), env: process.env, stderr: 'inherit' });
        break;
    } else throw new Error(`unexpected argument ${args[i]}`);
}

const fail = (error) => {
    console.error(`matrix-sdk-client: ${error?.stack ?? error}`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 20000);

let notifications = 0;
let notified;
const allNotified = new Promise((resolve) => { notified = resolve; });
const client = new Client({ name: 'matrix-sdk-client', version: '1.0.0' });
client.setNotificationHandler(LoggingMessageNotificationSchema, () => {
    if (++notifications >= count) notified();
});

try {
    await client.connect(transport);
    const tools = (await client.listTools()).tools.map((tool) => tool.name);
    const echo = await client.callTool({ name: 'echo', arguments: { text } });
    const notify = await client.callTool({ name: 'notify', arguments: { count } });
    if (count > 0) await allNotified;
    const summary = {
        server: client.getServerVersion()?.name,
        tools,
        echo: echo.content?.[0]?.text,
        notifyError: Boolean(notify.isError),
        notifications,
    };
    if (http) await transport.terminateSession();
    await client.close();
    clearTimeout(timer);
    console.log(JSON.stringify(summary));
    process.exit(0);
} catch (error) {
    fail(error);
}
