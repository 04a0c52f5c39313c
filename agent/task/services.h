// The services a task's runner may be given, as interfaces, so that the tools that use
// them and the loop that holds them need not include each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/task/child_task.h"
#include "agent/task/records.h"
#include "base/context.h"
#include "base/error.h"

namespace agent {

// Makes pictures and recordings for the media tools.
class Media {
 public:
  virtual ~Media() = default;
  virtual base::Result<std::string> Image(const base::Context& ctx, std::string_view prompt, std::string_view size) = 0;
  virtual base::Result<std::string> Speech(const base::Context& ctx, std::string_view text, std::string_view voice) = 0;
};

// One request of the fetch tool, ready to send.
struct FetchRequest {
  std::string method = "GET";
  std::string url;  // absolute, without fragment
  std::vector<std::pair<std::string, std::string>> header{};
  std::string body{};
  // Through the write client: a write, or a read that carries a listed site's headers.
  bool write = false;
  // The host whose site headers the request carries; a redirect to another host drops them.
  std::string siteHost{};
  // The task's "fetch_only" list, which every redirect is held to as the first request was.
  std::vector<std::string> fetchOnly{};
};

// Reads web pages, and writes to listed sites, for the fetch tool. One is shared by the
// tasks of a host; it keeps no state of its own between calls. This base reaches nothing
// (agent/tools' HTTPFetcher is the one that does), so a runner can be given the tool
// without the web.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The machine owner's blocked hosts, then the task's "fetch_only" domains, for `host`
  // (the URL's host name without port). The error is the refusal text for the model.
  virtual base::Result<void> policy(const std::vector<std::string>& fetchOnly, std::string_view host) const {
    return {};
  }
  // Sends the request and turns the answer into the tool's text from character `start` on.
  virtual ExecResult fetch(const base::Context& ctx, const FetchRequest& request, int64_t start) {
    return {.Output = "could not read it: this machine has no way to the web", .ExitCode = -1};
  }
};

// What one POST to an MCP server gave back: its status, the two header fields the
// exchange reads, and up to the asked number of body bytes.
struct MCPAnswer {
  int status = 0;
  std::string contentType{};
  std::string sessionID{};  // "Mcp-Session-Id"
  std::string body{};
  // A failure while reading the body, after the answer's head arrived.
  std::optional<base::Error> readError{};
};

// Talks to the manifest's MCP servers, for every task of a host.
class MCPClient {
 public:
  virtual ~MCPClient() = default;
  // POSTs `body` with these header fields and reads at most `limit` bytes of the answer.
  // A connection refused by the address check fails with the private-address refusal.
  virtual base::Result<MCPAnswer> post(const base::Context& ctx, std::string_view url,
                                       const std::vector<std::pair<std::string, std::string>>& header,
                                       std::string body, size_t limit) {
    return base::Error("this machine has no way to the web");
  }
};

// Turns passages into vectors for the search tool; its operations come with that tool.
class Embedder {
 public:
  virtual ~Embedder() = default;
};

// The settings of the opencode engine's in-sandbox model proxy; they come with that engine.
struct CellProxy;

// Starts helper tasks for the spawn tool and reads their outcomes. The hive host's spawner
// runs each helper as a hive task of its own on another machine.
class Spawner {
 public:
  virtual ~Spawner() = default;
  // The helper's outcome; nothing without an error while it has not ended.
  virtual base::Result<std::optional<TaskResult>> Result(const base::Context& ctx, const ChildTask& child) = 0;
  // Starts the helper, or starts it again: after a restart of its parent it is called again
  // for the same helper and must accept that.
  virtual base::Result<void> Start(const base::Context& ctx, const ChildTask& child, const Manifest& manifest,
                                   const std::vector<TaskFile>& files) = 0;
};

}  // namespace agent
