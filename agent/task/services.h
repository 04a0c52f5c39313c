// The services a task's runner may be given, as interfaces, so that the tools that use
// them and the loop that holds them need not include each other.
#pragma once

#include <string>
#include <string_view>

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

// Reads web pages for the fetch tool; its operations come with that tool.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
};

// Talks to the manifest's MCP servers; its operations come with the MCP tools.
class MCPClient {
 public:
  virtual ~MCPClient() = default;
};

// Turns passages into vectors for the search tool; its operations come with that tool.
class Embedder {
 public:
  virtual ~Embedder() = default;
};

// The settings of the opencode engine's in-sandbox model proxy; they come with that engine.
struct CellProxy;

// Starts helper tasks for the spawn tool; its operations come with that tool.
class Spawner {
 public:
  virtual ~Spawner() = default;
};

}  // namespace agent
