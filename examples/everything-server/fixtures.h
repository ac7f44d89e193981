#ifndef FIXTURES_H
#define FIXTURES_H

class McpProtocolServer;

namespace Fixtures {

// The tools, resources, prompts and completions that MCP test clients
// expect of a server that offers "everything".
void install(McpProtocolServer *server);

}

#endif
