// A real Ollama server on this computer, when the user runs one: models of Ollama's own
// store that the client's engine cannot start are answered by it, and this build serves
// models meant for the MLX engine there too.
//
// `ollamaAddr` and `ollamaRunning` are replaceable so that tests can put a stand-in in
// Ollama's place; the program itself never changes them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace client {

// "http://127.0.0.1:11434".
extern std::string ollamaAddr;

struct probeResult {
  bool taken = false;  // something accepts TCP connections at the address
  bool ollama = false;  // and it is a real Ollama, not this client
};

// Whether anything listens at "host:port" and whether it is a real Ollama: within 2
// seconds "/api/version" or "/" must answer "Ollama is running" in its first 4 KiB, or a
// JSON object with a non-empty "version" and without the client's own mark `X-Duvra`.
probeResult probeAddr(const base::Context& ctx, std::string_view address);

// Whether a real Ollama answers at `ollamaAddr`.
extern std::function<bool(const base::Context&)> ollamaRunning;

// The MLX engine is switched off in this build: nothing sets this.
inline constexpr bool mlxEnabled = false;

// Where models for the MLX engine are served. Without the engine that is a real Ollama
// when one runs, otherwise the error that no MLX engine is there.
extern std::function<base::Result<std::string>(const base::Context&)> mlxBase;

}  // namespace client
