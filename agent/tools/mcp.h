// MCP tools: the tools of the MCP servers a task's manifest names, offered to the model as
// "mcp_<server>_<tool>". At the start of every run loadMCP connects to each server (the
// streamable HTTP transport: JSON-RPC 2.0 posted over https, answered with JSON or with
// server-sent events), lists its tools and admits the read-only ones and those the owner
// allowed; mcpCall forwards a call and turns the answer into text. A call to a tool that
// acts outside is journalled as an intent before it is sent.
//
//   auto client = std::make_shared<agent::HTTPMCPClient>(agent::MCPClientOptions{});
//   agent::loadMCP(ctx, client.get(), manifest, tools, defs);
//   auto out = agent::mcpCall(ctx, {.mcp = client.get(), .journal = j}, st, tools, call);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/records.h"
#include "agent/task/services.h"
#include "agent/task/state.h"
#include "agent/tools/fetch.h"
#include "agent/tools/private_address.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/log.h"

namespace agent {

// One entry of the manifest's "mcp" list.
struct MCPServer {
  std::string Name{};                // "name"
  std::string URL{};                 // "url"
  std::string Token{};               // "token", left out when empty; sent as a bearer token
  std::vector<std::string> Allow{};  // "allow", left out when empty; outside-acting tools allowed, or "*"
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct MCPClientOptions {
  AddressCheck check = refusePrivateAddress;
  Resolver resolve{};      // none: the system's
  std::string rootsPEM{};  // trust anchors in PEM; empty: the system's
  base::Duration timeout = base::kSecond * 120;
};

class HTTPMCPClient final : public MCPClient {
 public:
  explicit HTTPMCPClient(MCPClientOptions options = {});
  base::Result<MCPAnswer> post(const base::Context& ctx, std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& header, std::string body,
                               size_t limit) override;

  std::shared_ptr<base::http::Client> client;
  AddressCheck check;
};

// One connection to one server for one run; its exchanges go one at a time.
class mcpSession {
 public:
  mcpSession(MCPClient* c, MCPServer srv) : c(c), srv(std::move(srv)) {}
  // The raw "result" of the reply to `method`; a notification (a method under
  // "notifications/") gives an empty text.
  base::Result<std::string> rpc(const base::Context& ctx, std::string_view method,
                                const nlohmann::ordered_json* params = nullptr);

  MCPClient* const c;
  const MCPServer srv;

 private:
  std::mutex mu;
  std::string session;  // the ID the server gave at "initialize"
  int64_t nextID = 0;   // the last request ID used
};

struct mcpTool {
  std::shared_ptr<mcpSession> sess;
  std::string name;  // the tool's own name on its server
  bool external = false;
  std::string def;  // its definition as the model sees it
};

using MCPTools = std::map<std::string, mcpTool>;

// Empties `tools` and `defs`, then admits the tools of the manifest's first 8 servers.
// A server that is malformed or cannot be reached is logged and left out.
void loadMCP(const base::Context& ctx, MCPClient* client, const Manifest& manifest, MCPTools& tools,
             std::vector<std::string>& defs, base::log::Logger* logger = nullptr);
base::Result<void> listMCP(const base::Context& ctx, const std::shared_ptr<mcpSession>& sess, MCPTools& tools,
                           std::vector<std::string>& defs);
base::Result<void> mcpServerProblem(std::string_view name, std::string_view url, std::string_view token,
                                    const std::vector<std::string>& allow);
// The model-facing name of `tool` on `server`: at most 64 characters of [A-Za-z0-9_-].
std::string mcpName(std::string_view server, std::string_view tool);
std::string mcpDef(std::string_view name, std::string_view server, std::string_view description,
                   std::string_view inputSchema, bool external);
std::vector<std::string> sseData(std::string_view body);

struct MCPOutcome {
  ExecResult result;
  bool called = false;  // the call reached, or may have reached, the server
};

// One call of an admitted tool. An error only when the intent record of an outside-acting
// tool cannot be written or the hook refuses it.
base::Result<MCPOutcome> mcpCall(const base::Context& ctx, const WebCallEnv& env, const state& st, const mcpTool& tool,
                                 const ToolCall& call);

}  // namespace agent
