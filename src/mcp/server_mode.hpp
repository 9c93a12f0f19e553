#pragma once
// `wrenhollow --mcp`: a Model Context Protocol server for one outside assistant, over standard
// input and output. It holds no mail; each tool call is relayed to the running WrenHollow.

#include <string>
#include <vector>

namespace wh::mcp {

// Runs the server until standard input ends; returns the process exit status (0, or 1 when
// the asynchronous runtime cannot start).
int run_mcp_shim(const std::string& version, const std::string& application_id,
                 const std::vector<std::string>& arguments);

// The same with this build's version and the application's identifier.
int run_server_mode(const std::vector<std::string>& arguments);

} // namespace wh::mcp
