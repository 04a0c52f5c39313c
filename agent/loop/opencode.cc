// The opencode engine as the loop calls it. The engine needs the in-sandbox model proxy,
// which comes with it; until then every opencode run is refused, and the task's answer is
// that refusal.
#include "agent/loop/runner.h"
#include "base/strings.h"

namespace agent {

namespace {
constexpr std::string_view kFooter = "\n\n(opencode: ";
}

std::string openCodeCommand(const Manifest&) { return "opencode run"; }

base::Result<ExecResult> Runner::runOpenCode(const base::Context&, state&, const std::string&) {
  return ExecResult{"this host cannot run the opencode engine (no model proxy)", -1};
}

Reply openCodeFinal(std::string_view text) {
  if (text.starts_with("timed out\n")) text.remove_prefix(10);
  if (text.starts_with("exit code ")) {
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (size_t at = text.rfind(kFooter); at != std::string_view::npos) text = text.substr(0, at);
  return {{.role = "assistant", .content = std::string(base::TrimSpace(text))}, {}};
}

int64_t openCodeSeconds(std::string_view) { return 0; }

}  // namespace agent
