// A bare MCP server over standard input and output (no SDK) for the bridge
// tests: it answers each request with what it received, so that a test can
// see exactly what reached the server. The argument picks its revision:
//   modern  server/discover offers 2026-07-28; initialize is refused (-32022)
//   legacy  initialize as usual; server/discover is unknown (-32601)
// Requests: "hold" is never answered (for cancellation); "pair" is answered
// once a second "pair" arrives, both at once (so both were open together);
// "fail" is answered with error -32099; "mirror/log" answers every message
// received so far; any other request is answered {"received": <the request>,
// "pid": <this process>}.
// A notifications/cancelled is reported back as notifications/message with
// data {"cancelled": <requestId>, "held": [<ids of the held requests>]}.
import readline from 'node:readline';

const mode = process.argv[2] ?? 'modern';
if (!['modern', 'legacy'].includes(mode)) {
    console.error(`bridge-mirror-server: unknown mode ${mode}`);
    process.exit(2);
}
const modern = mode === 'modern';
const serverInfo = { name: `bridge-mirror-server-${mode}`, version: '1' };
const capabilities = { tools: {}, logging: {} };
const seen = [];
const held = [];
let pairedWith = null;
const send = (message) => process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
const answer = (id, result) => send({ id, result: modern ? { ...result, resultType: 'complete' } : result });
const refuse = (id, error) => send({ id, error });

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
    let message;
    try {
        message = JSON.parse(line);
    } catch {
        return;
    }
    if (typeof message.method !== 'string')
        return;
    seen.push(message);
    const { id, method } = message;
    if (id === undefined) {
        if (method === 'notifications/cancelled')
            send({ method: 'notifications/message', params: { level: 'info', data: { cancelled: message.params?.requestId, held } } });
        return;
    }
    switch (method) {
    case 'server/discover':
        if (modern)
            answer(id, { supportedVersions: ['2026-07-28'], capabilities, _meta: { 'io.modelcontextprotocol/serverInfo': serverInfo } });
        else
            refuse(id, { code: -32601, message: 'Method not found' });
        return;
    case 'initialize':
        if (modern)
            refuse(id, { code: -32022, message: 'Unsupported protocol version: 2025-11-25',
                         data: { supported: ['2026-07-28'], requested: message.params?.protocolVersion } });
        else
            answer(id, { protocolVersion: message.params?.protocolVersion, capabilities, serverInfo });
        return;
    case 'hold':
        held.push(id);
        return;
    case 'pair':
        if (pairedWith === null) {
            pairedWith = message;
            return;
        }
        answer(pairedWith.id, { received: pairedWith, pid: process.pid });
        answer(id, { received: message, pid: process.pid });
        pairedWith = null;
        return;
    case 'fail':
        refuse(id, { code: -32099, message: 'failed as asked' });
        return;
    case 'mirror/log':
        answer(id, { seen });
        return;
    default:
        answer(id, { received: message, pid: process.pid });
    }
});
lines.on('close', () => process.exit(0));
