// The benchmarks' MCP client written with the official TypeScript SDK: the
// same sequence as pelva-bench-client (initialize, notifications/initialized,
// then sequential tools/call echo), every answer checked, one RESULT line.
//
//   node sdk-client.mjs --stdio "COMMAND ARGS" | --http URL | --sse URL
//                       [--n N] [--size B] [--warmup W] [--timeout S] [--expect-bytes B]
//
// With --expect-bytes it makes one call and expects an answer text of that many
// bytes (pelva-bench-peer's --big-bytes mode); the peak resident memory is read
// as it stood when the answer was delivered.
const modules = new URL('../tests/interop/node_modules/', import.meta.url);
const load = (path) => import(new URL(path, modules).href);
const { Client } = await load('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js');
const { SSEClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/sse.js');

const options = { n: 1000, size: 100, warmup: 100, timeout: 120, expectBytes: 0 };
let transportName = '';
let target = '';
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined)
        usage();
    if (key === '--stdio' || key === '--http' || key === '--sse') {
        transportName = key.slice(2);
        target = value;
    } else if (key === '--n') options.n = Number(value);
    else if (key === '--size') options.size = Number(value);
    else if (key === '--warmup') options.warmup = Number(value);
    else if (key === '--timeout') options.timeout = Number(value);
    else if (key === '--expect-bytes') options.expectBytes = Number(value);
    else usage();
}
if (!transportName || !(options.n > 0) || !(options.size > 0))
    usage();
if (options.expectBytes > 0) {
    options.n = 1;
    options.warmup = 0;
}

function usage() {
    console.error('usage: sdk-client.mjs --stdio "COMMAND ARGS" | --http URL | --sse URL [--n N] [--size B] [--warmup W] [--timeout S] [--expect-bytes B]');
    process.exit(2);
}

function fail(text) {
    console.error(`sdk-client: ${text}`);
    process.exit(1);
}

// Same text as the other drivers, so every driver sends the same bytes.
const alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
function payload(index, size) {
    const parts = [`r${index}-`];
    let length = parts[0].length;
    let k = index % 62;
    const chars = [];
    while (length + chars.length < size) {
        chars.push(alphabet[k]);
        k = (k + 7) % 62;
    }
    return (parts[0] + chars.join('')).slice(0, Math.max(size, 1));
}

// CPU time (user and system, all threads) per measured call, in microseconds.
function cpuPerCall() {
    const used = process.cpuUsage(measureCpu);
    return ((used.user + used.system) / options.n).toFixed(1);
}

function percentile(sorted, p) {
    if (sorted.length === 0)
        return 0;
    const rank = Math.max(1, Math.min(Math.ceil((p / 100) * sorted.length), sorted.length));
    return sorted[rank - 1];
}

const watchdog = setTimeout(() => fail(`no result within ${options.timeout} s`), options.timeout * 1000);
const maxBufferSize = 128 * 1024 * 1024;

let transport;
if (transportName === 'stdio') {
    const [command, ...args] = target.split(' ').filter((part) => part.length > 0);
    transport = new StdioClientTransport({ command, args, stderr: 'inherit', maxBufferSize });
} else if (transportName === 'http') {
    transport = new StreamableHTTPClientTransport(new URL(target));
} else {
    transport = new SSEClientTransport(new URL(target));
}
transport.onerror = (error) => fail(`transport error: ${error?.message ?? error}`);

const client = new Client({ name: 'sdk-bench-client', version: '1.0.0' });
const requestOptions = { timeout: options.timeout * 1000 };
try {
    await client.connect(transport, requestOptions);
} catch (error) {
    fail(`initialize failed: ${error?.message ?? error}`);
}

const latencies = [];
let measureStart = 0n;
let measureCpu = null;
const runStart = process.hrtime.bigint();
const total = options.warmup + options.n;
for (let id = 1; id <= total; ++id) {
    if (id === options.warmup + 1) {
        measureStart = process.hrtime.bigint();
        measureCpu = process.cpuUsage();
    }
    const text = options.expectBytes > 0 ? 'big' : payload(id, options.size);
    const start = process.hrtime.bigint();
    let result;
    try {
        result = await client.callTool({ name: 'echo', arguments: { text } }, undefined, requestOptions);
    } catch (error) {
        fail(`call ${id} failed: ${error?.message ?? error}`);
    }
    const now = process.hrtime.bigint();
    if (options.expectBytes > 0) {
        const rssAtDelivery = process.resourceUsage().maxRSS;
        const received = result?.content?.[0]?.text ?? '';
        if (received.length !== options.expectBytes || received[0] !== 'x' || received[received.length - 1] !== 'x')
            fail(`big answer of ${received.length} characters, ${options.expectBytes} expected`);
        console.log(`RESULT mode=client-big transport=${transportName} message_bytes=${options.expectBytes} `
            + `seconds=${(Number(now - runStart) / 1e9).toFixed(2)} client_maxrss_kb=${rssAtDelivery} ok=1`);
        break;
    }
    if (result?.content?.[0]?.text !== text)
        fail(`wrong echo for call ${id}`);
    if (id > options.warmup)
        latencies.push(Number(now - start) / 1000);
    if (id === total) {
        const seconds = Number(now - measureStart) / 1e9;
        latencies.sort((a, b) => a - b);
        console.log(`RESULT mode=client transport=${transportName} n=${options.n} size=${options.size} `
            + `rps=${(options.n / seconds).toFixed(1)} p50_us=${Math.round(percentile(latencies, 50))} `
            + `p99_us=${Math.round(percentile(latencies, 99))} seconds=${seconds.toFixed(3)} `
            + `client_cpu_us=${cpuPerCall()} client_maxrss_kb=${process.resourceUsage().maxRSS} ok=1`);
    }
}
clearTimeout(watchdog);
transport.onerror = undefined;
await client.close().catch(() => {});
process.exit(0);
