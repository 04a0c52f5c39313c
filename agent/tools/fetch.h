// The fetch tool: an agent reads web pages and public web APIs by URL, and writes (POST,
// PUT, PATCH, DELETE over https) to the sites the task's owner listed, with the headers
// the owner fixed for each. Pages come back as text in parts of 12,000 characters, HTML
// turned into lines with its links kept.
//
// HTTPFetcher is the web reader a host lends to its tasks; fetchCall runs one tool call
// against it under the task's limits and lists:
//
//   auto f = std::make_shared<agent::HTTPFetcher>(agent::FetcherOptions{.Block = {"corp.example"}});
//   auto out = agent::fetchCall(ctx, {.fetcher = f.get(), .journal = j, .hook = hook}, st, call);
//   out->result.output  // "HTTP 200, https://a.example/, text/html, characters 0-812 of 812\n\n# Title ..."
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/journal.h"
#include "agent/task/records.h"
#include "agent/task/services.h"
#include "agent/task/state.h"
#include "agent/tools/context_page.h"
#include "agent/tools/private_address.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/url.h"

namespace agent {

extern const std::string_view kFetchReadTool;
extern const std::string_view kFetchWriteTool;
// The one fetch definition for this manifest: the write form when a listed site passes
// fetchSiteProblem, else the read-only form.
std::string_view fetchToolFor(const Manifest* manifest);

struct FetcherOptions {
  std::vector<std::string> Block{};  // host names the machine's owner forbids, with their sub-domains
  AddressCheck check = refusePrivateAddress;
  Resolver resolve{};      // none: the system's
  std::string rootsPEM{};  // trust anchors in PEM; empty: the system's
  base::Duration timeout = base::kSecond * 60;
};

class HTTPFetcher final : public Fetcher {
 public:
  explicit HTTPFetcher(FetcherOptions options = {});

  base::Result<void> policy(const std::vector<std::string>& fetchOnly, std::string_view host) const override;
  // Reads follow at most 5 redirects, each hop held to the URL rules and policy again; a
  // read with a site's headers drops them on a hop to another host. A write follows none:
  // a 3xx answer is its result.
  ExecResult fetch(const base::Context& ctx, const FetchRequest& request, int64_t start) override;

  std::shared_ptr<base::http::Client> client;  // plain reads
  std::shared_ptr<base::http::Client> write;   // writes, and reads carrying a site's headers
  std::vector<std::string> Block;
  AddressCheck check;
};

// The URL rules every request and redirect meets: http or https, a host, no user name.
base::Result<void> fetchURLProblem(const base::http::URIRef& url);
base::Result<void> fetchSiteProblem(std::string_view host, const std::map<std::string, std::string>& header);
// The first of the manifest's first 16 sites whose host is exactly `host` (lower-cased)
// and that passes fetchSiteProblem; null when none.
const FetchSite* fetchSite(const Manifest& manifest, std::string_view host);
void siteHeader(FetchRequest& request, const FetchSite& site);
bool hostUnder(std::string_view host, std::string_view domain);
bool fetchTextType(std::string_view mediaType, std::string_view body);
std::string fetchPart(int status, std::string_view url, std::string_view type, std::string_view text, int64_t start,
                      bool cut);
std::string htmlText(std::string_view html, std::string_view pageURL);

// The journal record written before an action that leaves the sandbox, and the hook's
// "intent" stage after it; either failing means the action must not go out.
base::Result<void> writeIntent(const base::Context& ctx, Journal* journal, const StepHook& hook,
                               std::string_view callID, std::string_view command, std::string_view tool);

// Records the intent of an action that leaves the sandbox; the runner's form also applies
// it to the task state, as replaying the journal would.
using IntentFunc = std::function<base::Result<void>(std::string_view callID, std::string_view command, std::string_view tool)>;

struct WebCallEnv {
  Fetcher* fetcher = nullptr;
  MCPClient* mcp = nullptr;
  Journal* journal = nullptr;  // without `intent`: where the intent goes, then the hook
  StepHook hook{};
  IntentFunc intent{};
};

// `env.intent`, or else writeIntent with its journal and hook.
base::Result<void> webIntent(const base::Context& ctx, const WebCallEnv& env, std::string_view callID,
                             std::string_view command, std::string_view tool);

struct FetchOutcome {
  ExecResult result;
  bool fetched = false;  // a request was sent
  bool wrote = false;    // it was a write
};

// One call of the fetch tool. An error only when the intent record of a write cannot be
// written or the hook refuses it; every refusal and failure is a result.
base::Result<FetchOutcome> fetchCall(const base::Context& ctx, const WebCallEnv& env, const state& st,
                                     const ToolCall& call);

}  // namespace agent
