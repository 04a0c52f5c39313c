// The taint guard: once a task has read untrusted outside data, calls that could carry it
// out wait for a person, unless the task's owner allowed them.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agent/loop/runner.h"
#include "base/http/url.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

namespace {

// What the guard reads of a fetch call's arguments.
struct outward {
  std::string url;
  std::string method;
  void ReadJSON(const base::json::Reader& r) {
    r.get("url", url);
    r.get("method", method);
  }
};

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 0x7f can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

}  // namespace

// Returns {true, reason} to hold the call back and the empty pair {false, ""} to let it through.
// The exemptions come first: no taint bits, no manifest, a call id the state records as approved
// or skipped, or a policy that is off. After that only fetch and MCP calls can be held.
std::pair<bool, std::string> Runner::taintBlocks(const state& st, const ToolCall& call) const {
  const agent::Manifest* m = st.manifestPtr();
  if (!st.taint.bits || !m) return {};
  if (!st.approvedCall.empty() && call.id == st.approvedCall) return {};
  if (!st.skipCall.empty() && call.id == st.skipCall) return {};
  const TaintPolicy* policy = m->taint_policy ? &*m->taint_policy : nullptr;
  if (policy && policy->off) return {};

  const std::string& name = call.function.name;
  if (name == "fetch" && m->names("fetch") && Fetcher) {
    outward a;
    if (!base::json::Decode(call.function.arguments, a)) return {};
    // Trimmed and upper-cased first, so " post" is matched as POST; a fetch with any method but
    // these four passes.
    const std::string method = upper(base::TrimSpace(a.method));
    if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") return {};
    auto u = base::http::ParseURL(base::TrimSpace(a.url));
    if (!u) return {};
    const std::string host = lower(u->hostname());
    if (host.empty()) return {};
    // Hosts are compared whole, ignoring case: an entry "example.com" does not cover
    // "api.example.com".
    if (policy) {
      for (const auto& h : policy->allow_write_hosts) {
        if (lower(base::TrimSpace(h)) == host) return {};
      }
    }
    return {true, fmt::format("taint guard ({}): blocked outward {} to {} after reading untrusted external data; "
                              "approve to proceed or skip",
                              st.taint.String(), method, host)};
  }
  // Stricter about the source than the fetch branch, which acts on any taint bit: here the taint
  // must be of the kinds named in this mask.
  if (mcpTools.count(name) && m->names("mcp") && st.taint.has(kTaintWeb | kTaintWebhook | kTaintExternal)) {
    // Tool names must match exactly, case included, unlike the hosts above.
    if (policy && std::find(policy->allow_mcp_tools.begin(), policy->allow_mcp_tools.end(), name) !=
                      policy->allow_mcp_tools.end()) {
      return {};
    }
    return {true, fmt::format("taint guard ({}): blocked MCP tool {} after reading untrusted external data; "
                              "approve to proceed or skip",
                              st.taint.String(), base::Quote(name))};
  }
  return {};
}

}  // namespace agent
