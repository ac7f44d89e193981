// SDK client for tst_streamablehttp_interop: connects to pelva-test-http-host
// over Streamable HTTP, completes initialize, tools/list and tools/call,
// waits for the notification the "notify" tool sends over the GET event
// stream, then ends the session with DELETE.
//
//   node streamable-http-client.mjs URL
//
// Prints one JSON line with what it saw; exits 0 when every step worked.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const fail = (error) => {
    console.error(`streamable-http-client: ${error?.stack ?? error}`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 20000);

const transport = new StreamableHTTPClientTransport(new URL(process.argv[2]));
const client = new Client({ name: 'pelva-interop-client', version: '1.0.0' });
const errors = [];
client.onerror = (error) => errors.push(String(error?.message ?? error));

let notified;
const notification = new Promise((resolve) => { notified = resolve; });
client.setNotificationHandler(LoggingMessageNotificationSchema, (message) => notified(message.params));

try {
    await client.connect(transport);
    const sessionId = transport.sessionId;
    const protocolVersion = transport.protocolVersion;
    const tools = (await client.listTools()).tools.map((tool) => tool.name);
    const echo = await client.callTool({ name: 'echo', arguments: { text: 'grüße from the SDK' } });
    const notify = await client.callTool({ name: 'notify', arguments: { text: 'over the event stream' } });
    const logged = await notification;
    await transport.terminateSession();
    const sessionAfterDelete = transport.sessionId ?? null;
    await client.close();
    clearTimeout(timer);
    console.log(JSON.stringify({
        server: client.getServerVersion()?.name ?? null,
        sessionId,
        protocolVersion,
        tools,
        echo: echo.content?.[0]?.text ?? null,
        notify: notify.content?.[0]?.text ?? null,
        notification: logged,
        sessionAfterDelete,
        errors,
    }));
    process.exit(0);
} catch (error) {
    fail(error);
}
