// SDK client for tst_protocolinterop: connects to pelva-everything-server
// (over Streamable HTTP when given a URL, else over stdio with the given
// command line), lists and calls every tool, reads every resource, gets
// every prompt, asks for a completion and subscribes to a resource. It
// answers sampling and elicitation itself.
//
//   node everything-sdk-client.mjs URL
//   node everything-sdk-client.mjs --stdio PROGRAM [ARGS...]
//
// Prints one JSON line with what it saw; exits 0 when every step worked.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
    CreateMessageRequestSchema, ElicitRequestSchema, ListRootsRequestSchema, LoggingMessageNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

const fail = (error) => {
    console.error(`everything-sdk-client: ${error?.stack ?? error}`);
    process.exit(1);
};
const timer = setTimeout(() => fail('timed out'), 30000);

const args = process.argv.slice(2);
const transport = args[0] === '--stdio'
    ? new StdioClientTransport({ command: args[1], args: args.slice(2), stderr: 'inherit' })
    : new StreamableHTTPClientTransport(new URL(args[0]));
const client = new Client({ name: 'pelva-interop-client', version: '1.0.0' },
                          { capabilities: { sampling: {}, elicitation: {}, roots: {} } });
const errors = [];
client.onerror = (error) => errors.push(String(error?.message ?? error));
const logs = [];
client.setNotificationHandler(LoggingMessageNotificationSchema, (message) => logs.push(message.params.data));
client.setRequestHandler(CreateMessageRequestSchema, async (request) => ({
    role: 'assistant', model: 'interop',
    content: { type: 'text', text: `echo of ${request.params.messages[0].content.text}` },
}));
client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { username: 'ann', email: 'a@b.c' } }));
client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: [{ uri: 'file:///srv/interop', name: 'interop' }] }));

// Arguments each tool's schema asks for.
const argumentsFor = (tool) => {
    const result = {};
    for (const name of tool.inputSchema.required ?? [])
        result[name] = `value of ${name}`;
    return result;
};

try {
    await client.connect(transport);
    const tools = (await client.listTools()).tools;
    const calls = {};
    for (const tool of tools) {
        const progress = [];
        const result = await client.callTool({ name: tool.name, arguments: argumentsFor(tool) }, undefined,
                                             { onprogress: (p) => progress.push(p.progress) });
        calls[tool.name] = { isError: result.isError ?? false, types: result.content.map((c) => c.type),
                             text: result.content.find((c) => c.type === 'text')?.text ?? null, progress };
    }
    const resources = {};
    for (const resource of (await client.listResources()).resources)
        resources[resource.uri] = (await client.readResource({ uri: resource.uri })).contents[0];
    const templates = (await client.listResourceTemplates()).resourceTemplates.map((t) => t.uriTemplate);
    const templated = (await client.readResource({ uri: 'test://template/7/data' })).contents[0].text;
    const prompts = {};
    for (const prompt of (await client.listPrompts()).prompts) {
        const promptArguments = {};
        for (const argument of prompt.arguments ?? [])
            promptArguments[argument.name] = `value of ${argument.name}`;
        prompts[prompt.name] = (await client.getPrompt({ name: prompt.name, arguments: promptArguments })).messages.length;
    }
    const completion = (await client.complete({ ref: { type: 'ref/prompt', name: 'test_prompt_with_arguments' },
                                                argument: { name: 'arg1', value: 'par' } })).completion.values;
    await client.subscribeResource({ uri: 'test://watched-resource' });
    await client.unsubscribeResource({ uri: 'test://watched-resource' });
    await client.setLoggingLevel('error');
    const quietLogs = logs.length;
    await client.callTool({ name: 'test_tool_with_logging', arguments: {} });
    let unknownTool = null;
    try {
        await client.callTool({ name: 'no_such_tool', arguments: {} });
    } catch (error) {
        unknownTool = error.code;
    }
    await client.ping();
    await client.close();
    clearTimeout(timer);
    console.log(JSON.stringify({
        server: client.getServerVersion()?.name ?? null,
        tools: tools.map((t) => t.name),
        calls, resources, templates, templated, prompts, completion,
        logs: logs.slice(0, quietLogs), logsAfterSetLevel: logs.length - quietLogs,
        unknownTool, errors,
    }));
    process.exit(0);
} catch (error) {
    fail(error);
}
