// SDK client for a server that serves many sessions at once: it opens its
// session, lists the tools, prints "ready SESSION-ID" and waits for a line
// on standard input; then it calls echo and notify with its own text,
// checks that every notification it gets carries that text, and ends its
// session with DELETE.
//
//   node multi-session-sdk-client.mjs --http URL --text TEXT [--count N]
//
// Prints one JSON line with what it saw; exits 0 when every step worked.
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const args = process.argv.slice(2);
let count = 3;
let text;
let url;
for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--count') count = Number(args[++i]);
    else if (args[i] === '--text') text = args[++i];
    else if (args[i] === '--http') url = new URL(args[++i]);
    else throw new Error(`unexpected argument ${args[i]}`);
}
if (!url || !text) throw new Error('--http URL and --text TEXT are needed');

const fail = (error) => {
    console.error(`multi-session-sdk-client: ${error?.stack ?? error}`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 40000);

let notifications = 0;
const foreign = [];
let notified;
const allNotified = new Promise((resolve) => { notified = resolve; });
const client = new Client({ name: 'multi-session-sdk-client', version: '1.0.0' });
client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => {
    const data = String(notification.params?.data ?? '');
    if (!data.startsWith(`${text} `)) foreign.push(data);
    else if (++notifications >= count) notified();
});

const lines = createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));

try {
    const transport = new StreamableHTTPClientTransport(url);
    await client.connect(transport);
    const tools = (await client.listTools()).tools.map((tool) => tool.name);
    const sessionId = transport.sessionId;
    console.log(`ready ${sessionId}`);
    await nextLine();

    const echo = await client.callTool({ name: 'echo', arguments: { text } });
    const notify = await client.callTool({ name: 'notify', arguments: { count, text } });
    if (count > 0) await allNotified;
    await transport.terminateSession();
    const summary = {
        sessionId,
        tools,
        echo: echo.content?.[0]?.text,
        notifyError: Boolean(notify.isError),
        notifications,
        foreign,
        terminated: transport.sessionId === undefined,
    };
    await client.close();
    clearTimeout(timer);
    console.log(JSON.stringify(summary));
    process.exit(0);
} catch (error) {
    fail(error);
}
