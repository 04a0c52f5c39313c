// The conformance run of a described engine: starts it as a node would (same start, same
// supervisor), waits for its health path, makes sure it listens on the loopback address
// only, runs the checks of each role it claims against its OpenAI-style HTTP API, kills it
// and watches the supervisor bring it back. `garnock conformance` prints the report.
//
//   std::vector<ConformCheck> report =
//       runConformance(ctx, "/opt/engines/whisper/1.2", spec, {.Port = port, .Model = "m.bin"});
//
// Each check is one line: "pass", "fail" (its detail is the error) or "skip".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"
#include "fit/engine_spec.h"
#include "garnock/records/records.h"
#include "garnock/node/engines/supervisor.h"

namespace garnock {

struct ConformCheck {
  std::string Name{};    // "name"
  std::string Status{};  // "status": "pass", "fail" or "skip"
  std::string Detail{};  // "detail", omitted
  base::Duration Took{};  // "took_ns"

  nlohmann::ordered_json ToJSON() const;
};

struct ConformOptions {
  int Port = 0;
  std::string Model{};
  std::string ModelName{};          // default "default"
  std::string ChatPath{};           // default "/v1/chat/completions"
  base::Duration LoadTimeout{};     // default 10 minutes
  base::Duration Step{};            // default 2 minutes: each request, a whole stream included
  garnock::Assignment Assignment{};
  std::string Audio{};              // a speech sample for the accuracy check
  std::vector<std::string> Expect{};  // words the sample contains
};

std::vector<ConformCheck> runConformance(const base::Context& ctx, const std::string& dir, const fit::EngineSpec& spec,
                                         const ConformOptions& options);

// The state of one run; the checks record their lines through add and skip.
class conformRun {
 public:
  conformRun(const std::string& dir, fit::EngineSpec spec, ConformOptions options);

  std::vector<ConformCheck> run(const base::Context& ctx);

  // Requests to the engine; each bounds itself by its context.
  base::Result<base::http::ClientResponse> chat(const base::Context& ctx, const std::string& prompt, int tokens,
                                                bool stream);
  base::Result<std::string> answer(const base::Context& ctx, const std::string& prompt, int tokens);
  base::Result<std::string> post(const base::Context& ctx, const std::string& path, const std::string& contentType,
                                 std::string body);
  base::Result<std::string> postJSON(const base::Context& ctx, const std::string& path,
                                     const nlohmann::ordered_json& value);
  base::Result<std::vector<std::vector<double>>> embed(const base::Context& ctx, const std::vector<std::string>& texts);
  base::Result<std::string> transcribe(const base::Context& ctx, const std::string& audio, const std::string& fileName);

  base::Result<void> waitUp(const base::Context& ctx, base::Duration limit);
  base::Result<void> checkRecover(const base::Context& ctx);
  base::Result<void> probe(const base::Context& ctx);

  // The role checks.
  void chatChecks(const base::Context& ctx);
  void embeddingChecks(const base::Context& ctx);
  void asrChecks(const base::Context& ctx);
  void imageChecks(const base::Context& ctx);
  base::Result<void> checkStream(const base::Context& ctx);
  base::Result<void> checkAbort(const base::Context& ctx);
  base::Result<void> checkConcurrent(const base::Context& ctx, int n);

  // The lines recorded so far.
  const std::vector<ConformCheck>& checks() const { return checks_; }

 private:
  bool add(const std::string& name, base::Time start, const std::optional<base::Error>& err, std::string note);
  void skip(const std::string& name, std::string note);

  std::string dir_;
  fit::EngineSpec spec_;
  ConformOptions opt_;
  std::string endpoint_;
  std::unique_ptr<supervisor> sup_;
  std::vector<ConformCheck> checks_;
};

// A test tone of `seconds` seconds: 440 Hz, mono 16-bit PCM at 16000 samples per second.
std::string wav(int seconds);
// Over the indices of a; 0 when either sum of squares is 0.
double cosine(const std::vector<double>& a, const std::vector<double>& b);
// "PNG", "JPEG", "WebP" or empty.
std::string imageKind(std::string_view bytes);
// One IPv4 address of this machine that is neither loopback nor link-local, or empty.
std::string localAddr();
// The comma-separated words of `text`, trimmed, empty ones dropped.
std::vector<std::string> splitWords(std::string_view text);
// The first `n` characters (not bytes) of UTF-8 text.
std::string firstChars(std::string_view text, size_t n);

}  // namespace garnock
