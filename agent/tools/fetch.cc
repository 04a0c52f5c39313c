/*
 * Carries out the model's web requests and turns the answers into text parts it can read.
 * fetchCall checks the arguments, the task's limits and the host, adds the headers configured for
 * a matching site, and for a write records an intent before anything is sent. HTTPFetcher::fetch
 * then sends the request, checks each redirect target against the same URL and host rules, and
 * passes the body through type detection, HTML conversion and fetchPart. The Result<void> checks
 * here are true when there is no problem. The state is read only, so the caller must count fetches
 * and writes from the outcome's flags.
 */
#include "agent/tools/fetch.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/task/journal_records.h"
#include "base/http/header.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

#ifndef TEMBRA_AGENT_WEB_ADDRESS
// Must stay a string literal: fetch joins it to its neighbours at compile time to build the
// User-Agent.
#define TEMBRA_AGENT_WEB_ADDRESS "https://tembra.app"
#endif

namespace agent {

const std::string_view kFetchReadTool =
    R"({"type":"function","function":{"name":"fetch","description":"Read a web page or a public web API by URL (GET only). You get the page as text (HTML is turned into plain text). Long pages come in parts: ask again with start to read on. Pages on private networks cannot be reached.","parameters":{"type":"object","properties":{"url":{"type":"string","description":"http or https URL"},"start":{"type":"integer","description":"Character to start from, for the next part of a long page"}},"required":["url"]}}})";

// Adds method, body and content_type to the reading tool; fetchToolFor offers it only when a site
// in the manifest passes fetchSiteProblem.
const std::string_view kFetchWriteTool =
    R"({"type":"function","function":{"name":"fetch","description":"Read a web page or a public web API by URL (GET), or send to one of the sites the person allowed (POST, PUT, PATCH, DELETE; https only). You get the answer as text (HTML is turned into plain text). Long pages come in parts: ask again with start to read on. A write acts outside: send it once, only when the task needs it. Pages on private networks cannot be reached.","parameters":{"type":"object","properties":{"url":{"type":"string","description":"http or https URL"},"method":{"type":"string","enum":["GET","POST","PUT","PATCH","DELETE"],"description":"GET when left out"},"body":{"type":"string","description":"what to send, for a write"},"content_type":{"type":"string","description":"the body's type, application/json when left out"},"start":{"type":"integer","description":"Character to start from, for the next part of a long page"}},"required":["url"]}}})";

namespace {

// 2 MB of raw body. The note in fetchPart spells the 2 out itself, so the two must change
// together.
constexpr size_t kMaxRead = 2 << 20;
constexpr int64_t kPartChars = 12000;
// Counts redirects followed, so one call can make up to six requests.
constexpr int kMaxRedirects = 5;

// The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can be.
std::string fetchLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a "Content-Type" value without its parameters, lower-cased; empty when
// it does not read as type/subtype.
std::string fetchMediaType(std::string_view value) {
  // Without a semicolon the whole value is taken. "Text/HTML; charset=utf-8" ends up as
  // "text/html".
  std::string_view t = base::TrimSpace(value.substr(0, value.find(';')));
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return "";
  for (char c : t) {
    // Tests a single character as if it were a header name, which allows just the token
    // characters.
    if (c != '/' && !base::http::ValidHeaderField(std::string_view(&c, 1), "")) return "";
  }
  if (t.find('/', slash + 1) != std::string_view::npos) return "";
  return fetchLower(t);
}

// The first `n` characters of valid UTF-8 text.
std::string_view fetchFirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; n--) {
    size_t k = base::ValidUTF8Length(s.substr(i));
    i += k == 0 ? 1 : k;
  }
  return s.substr(0, i);
}

bool fetchRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Works on its own copy, so the caller's URL keeps its fragment, which is not part of an HTTP
// request.
std::string fetchWithoutFragment(base::http::URIRef u) {
  u.hasFragment = false;
  u.fragment.clear();
  return u.String();
}

}  // namespace

std::string_view fetchToolFor(const Manifest* manifest) {
  if (manifest) {
    for (const auto& s : manifest->fetch_sites) {
      if (fetchSiteProblem(s.host, s.header)) return kFetchWriteTool;
    }
  }
  return kFetchReadTool;
}

// Runs on the model's URL and again on each redirect target.
base::Result<void> fetchURLProblem(const base::http::URIRef& url) {
  std::string scheme = fetchLower(url.scheme);
  if (scheme != "http" && scheme != "https") return base::Error("only http and https URLs can be read");
  if (url.hostname().empty()) return base::Error("the URL has no host");
  if (url.hasUserinfo()) return base::Error("a URL with a user name or password cannot be read");
  return {};
}

base::Result<void> fetchSiteProblem(std::string_view host, const std::map<std::string, std::string>& header) {
  // The dot rules out bare names such as localhost. Capitals are refused because fetchSite
  // compares with a lower-cased host, so such an entry could not match.
  bool ok = !host.empty() && host.find('.') != std::string_view::npos &&
            host.find_first_of(":/@ ") == std::string_view::npos &&
            std::none_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!ok) return base::Errorf("fetch site {}: a lower-case host name, with no port or path", base::Quote(host));
  if (header.size() > 8) return base::Errorf("fetch site {}: at most {} headers", host, 8);
  // Written in canonical form, since they are compared with the canonical key: "te" and "TE" both
  // become "Te".
  static const std::string_view kFixed[] = {"Te",      "Host",         "Cookie2",        "Upgrade",
                                            "Connection", "Content-Type", "Content-Length", "Transfer-Encoding"};
  for (const auto& [name, value] : header) {
    std::string canon = base::http::CanonicalHeaderKey(name);
    if (std::find(std::begin(kFixed), std::end(kFixed), canon) != std::end(kFixed)) {
      return base::Errorf("fetch site {}: header {} cannot be set", host, name);
    }
    if (name.empty() || !base::http::ValidHeaderField(name, value)) {
      return base::Errorf("fetch site {}: header {} is not valid", host, base::Quote(name));
    }
  }
  return {};
}

// The host must match exactly; subdomains do not count, unlike in hostUnder. Only the first 16
// entries are looked at and an invalid one is passed over. The pointer leads into the manifest, so
// it must not outlive it.
const FetchSite* fetchSite(const Manifest& manifest, std::string_view host) {
  const std::string h = fetchLower(host);
  const size_t n = std::min<size_t>(manifest.fetch_sites.size(), 16);
  for (size_t i = 0; i < n; i++) {
    const FetchSite& s = manifest.fetch_sites[i];
    if (s.host == h && fetchSiteProblem(s.host, s.header)) return &s;
  }
  return nullptr;
}

void siteHeader(FetchRequest& request, const FetchSite& site) {
  for (const auto& [name, value] : site.header) {
    std::string canon = base::http::CanonicalHeaderKey(name);
    // Removes fields of the same name in whatever case first, so the configured value replaces the
    // earlier one instead of joining it.
    std::erase_if(request.header, [&](const auto& f) { return base::http::EqualFold(f.first, canon); });
    request.header.emplace_back(canon, value);
  }
}

bool hostUnder(std::string_view host, std::string_view domain) {
  std::string h = fetchLower(host), d = fetchLower(domain);
  if (h.ends_with('.')) h.pop_back();
  if (d.ends_with('.')) d.pop_back();
  if (d.empty()) return false;
  // The character before the suffix must be a dot: docs.example.com is under example.com, while
  // myexample.com is not.
  return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
}

bool fetchTextType(std::string_view type, std::string_view body) {
  if (type.starts_with("text/") || type == "application/json" || type == "application/xml" ||
      type == "application/xhtml+xml" || type == "application/javascript" || type.ends_with("+json") ||
      type.ends_with("+xml")) {
    return true;
  }
  // Only a missing type is guessed from the body; a declared type outside the list is refused
  // whatever the bytes look like.
  if (!type.empty()) return false;
  std::string_view head = body.substr(0, 4096);
  if (head.find('\0') != std::string_view::npos) return false;
  size_t dropped = 0;
  for (size_t i = 0; i < head.size();) {
    size_t n = base::ValidUTF8Length(head.substr(i));
    if (n == 0) {
      dropped++;
      i++;
    } else {
      i += n;
    }
  }
  // Cutting at 4,096 bytes can split a character and leave up to three bytes that do not decode,
  // so that many are tolerated.
  return dropped <= 3;
}

std::string fetchPart(int status, std::string_view url, std::string_view type, std::string_view text, int64_t start,
                      bool cut) {
  // The byte offset of every character, and the end.
  std::vector<size_t> at;
  at.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    at.push_back(i);
    size_t n = base::ValidUTF8Length(text.substr(i));
    i += n == 0 ? 1 : n;
  }
  const int64_t n = int64_t(at.size());
  // The extra entry makes at[to] valid when the part reaches the end of the text.
  at.push_back(text.size());
  // A negative start reads from 0 and one past the end gives an empty part. With 30,000 characters
  // and start 12000 the part is 12000-24000 and the reader is told to go on at 24000; from there
  // it ends at 30000 with no such hint.
  const int64_t from = std::clamp<int64_t>(start, 0, n);
  const int64_t to = std::min(from + kPartChars, n);
  std::string out = fmt::format("HTTP {}, {}, {}, characters {}-{} of {}", status, url, type, from, to, n);
  if (cut) out += fmt::format(" (the page is longer than {} MB; the rest was not read)", 2);
  if (to < n) out += fmt::format("; for more, ask again with start {}", to);
  out += "\n\n";
  out.append(text.substr(at[from], at[to] - at[from]));
  return out;
}

// Without a check of its own the fetcher uses refusePrivateAddress. Both clients are built from
// the same options, so the timeout, the roots and the guarded dial hold for either, on redirects
// too.
HTTPFetcher::HTTPFetcher(FetcherOptions o) : Block(std::move(o.Block)), check(o.check ? o.check : refusePrivateAddress) {
  base::http::ClientOptions co{
      .timeout = o.timeout,
      .tls = base::http::TLSClientConfig{.rootsPEM = o.rootsPEM},
      .dial = guardedDial({.check = check, .resolve = o.resolve}),
  };
  client = std::make_shared<base::http::Client>(co);
  write = std::make_shared<base::http::Client>(co);
}

base::Result<void> HTTPFetcher::policy(const std::vector<std::string>& fetchOnly, std::string_view host) const {
  // The owner's blocks come first, so a blocked host stays refused even when the task's own list
  // names it.
  for (const auto& b : Block) {
    if (hostUnder(host, b)) return base::Errorf("this machine's owner does not let it visit {}", host);
  }
  if (fetchOnly.empty()) return {};
  for (const auto& d : fetchOnly) {
    if (hostUnder(host, d)) return {};
  }
  std::string list;
  // Shortens only the message to five names; the loop above compared the host with the full list.
  for (size_t i = 0; i < fetchOnly.size() && i < 5; i++) list += (i ? ", " : "") + fetchOnly[i];
  return base::Errorf("the person kept this task to {}; {} is not one of them", list, host);
}

// Exit code -1 means no usable answer came, 1 an error status or a body that is not text, and 0 a
// readable page. An answer with status 404 still shows its text.
ExecResult HTTPFetcher::fetch(const base::Context& ctx, const FetchRequest& request, int64_t start) {
  auto failed = [](std::string_view why) { return ExecResult{.Output = fmt::format("could not read it: {}", why), .ExitCode = -1}; };
  // Redirects change the URL and may drop headers, so the loop works on a copy.
  FetchRequest req = request;
  base::http::ClientResponse* resp = nullptr;
  std::optional<base::http::ClientResponse> held;
  for (int hop = 0;; hop++) {
    base::http::ClientRequest cr;
    cr.method = req.method;
    cr.url = req.url;
    cr.body = req.body;
    for (const auto& [name, value] : req.header) cr.header.Set(name, value);
    // Set after the request's own headers, so a configured site cannot replace it; Accept below is
    // only a default and gives way to one already present.
    cr.header.Set("User-Agent", "Mozilla/5.0 (compatible; TembraAgent/1.0; +" TEMBRA_AGENT_WEB_ADDRESS ")");
    if (!cr.header.Has("Accept")) cr.header.Set("Accept", "text/html,application/xhtml+xml,application/json,text/plain;q=0.9,*/*;q=0.5");
    auto r = (req.write ? write : client)->Do(ctx, std::move(cr));
    if (!r) return failed(r.error().message());
    held.emplace(std::move(*r));
    resp = &*held;
    // A write never follows: the site said where to go, the agent decides whether to.
    if (req.method != "GET" || !fetchRedirect(resp->status())) break;
    const std::string location = resp->header().Get("Location");
    // A redirect without a target is shown like an ordinary answer.
    if (location.empty()) break;
    // hop is 5 when the sixth answer arrives, so five redirects are followed and a sixth is
    // refused.
    if (hop == kMaxRedirects) return failed(fmt::format("stopped after {} redirects", kMaxRedirects));
    auto base = base::http::ParseReference(req.url);
    auto ref = base::http::ParseReference(location);
    if (!base || !ref) return failed(fmt::format("the redirect to {} is not a URL", base::Quote(location)));
    auto next = base::http::ResolveReference(*base, *ref);
    if (auto bad = fetchURLProblem(next); !bad) return failed(bad.error().message());
    const std::string host = fetchLower(next.hostname());
    // Checked again at each hop, as an allowed page may redirect to a host that is blocked or
    // outside the task's list.
    if (auto refused = policy(req.fetchOnly, host); !refused) return failed(refused.error().message());
    // The owner's headers are often credentials: they go to their own site only.
    if (!req.siteHost.empty() && host != req.siteHost) {
      // Once the chain leaves the site the headers are gone for good: coming back to it later in
      // the same chain does not restore them.
      req.header.clear();
      req.siteHost.clear();
      req.write = false;
    }
    req.url = fetchWithoutFragment(next);
  }
  std::string body;
  // One byte beyond the limit is requested, so a body of exactly 2 MB is not reported as cut.
  auto read = resp->ReadUpTo(body, kMaxRead + 1);
  // An error after some bytes have arrived still shows those bytes; only an empty body makes it a
  // failure.
  if (!read && body.empty()) return failed(read.error().message());
  const bool cut = body.size() > kMaxRead;
  if (cut) body.resize(kMaxRead);
  const int status = resp->status();
  const std::string type = fetchMediaType(resp->header().Get("Content-Type"));
  const std::string shown = type.empty() ? "no type" : type;
  if (!fetchTextType(type, body)) {
    return {.Output = fmt::format("HTTP {}, {}, {}: not text, so it cannot be read here", status, req.url, shown),
            .ExitCode = 1};
  }
  std::string text = base::ToValidUTF8Runs(body);
  bool html = type == "text/html" || type == "application/xhtml+xml";
  if (type.empty()) {
    std::string head(fetchFirstChars(text, 512));
    // With no declared type, "<html" in any case within the first 512 characters decides.
    html = fetchLower(head).find("<html") != std::string::npos;
  }
  if (html) text = htmlText(text, req.url);
  return {.Output = fetchPart(status, req.url, shown, text, start, cut), .ExitCode = status >= 400 ? 1 : 0};
}

// The entry is appended before the hook is called, and an error from either goes back to the
// caller, which then must not send.
base::Result<void> writeIntent(const base::Context& ctx, Journal* journal, const StepHook& hook, std::string_view callID,
                               std::string_view command, std::string_view tool) {
  if (!journal) return base::Error("no journal for the intent record");
  intentBody body{std::string(callID), std::string(command), std::string(tool)};
  if (auto e = journal->append(ctx, "intent", body.toJSON()); !e) return e.error();
  if (hook) return hook("intent");
  return {};
}

base::Result<void> webIntent(const base::Context& ctx, const WebCallEnv& env, std::string_view callID,
                             std::string_view command, std::string_view tool) {
  // A callback set in env takes over entirely; the journal and the hook are then not used from
  // here.
  if (env.intent) return env.intent(callID, command, tool);
  return writeIntent(ctx, env.journal, env.hook, callID, command, tool);
}

// Whatever the model can correct comes back as an outcome with exit code -1 and fetched left
// unset. The Result itself is an error only when the intent could not be recorded.
base::Result<FetchOutcome> fetchCall(const base::Context& ctx, const WebCallEnv& env, const state& st,
                                     const ToolCall& call) {
  auto refuse = [](std::string text) { return FetchOutcome{.result = {.Output = std::move(text), .ExitCode = -1}}; };
  if (st.fetches >= 40) return refuse(fmt::format("this task has read {} pages already; work with what you have", 40));
  std::string url, method, body, contentType;
  int64_t start = 0;
  {
    auto args = base::json::ParseLoose(call.function.arguments);
    auto str = [&](const char* key, std::string& out) {
      // A missing or null key passes and leaves the default; a value that is not a string fails
      // the whole call.
      auto it = args.find(key);
      if (it == args.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    bool ok = args.is_object() && str("url", url) && str("method", method) && str("body", body) &&
              str("content_type", contentType);
    if (ok) {
      if (auto it = args.find("start"); it != args.end() && !it->is_null()) {
        // Only whole numbers pass: 12.5 or "12" is refused instead of being read as 0.
        if (it->is_number_integer()) start = it->get<int64_t>();
        else ok = false;
      }
    }
    if (!ok || base::TrimSpace(url).empty()) return refuse("the arguments must be JSON with url");
  }
  auto parsed = base::http::ParseReference(base::TrimSpace(url));
  if (!parsed) return refuse("that is not a URL");
  if (auto bad = fetchURLProblem(*parsed); !bad) return refuse(bad.error().message());
  const std::string host = fetchLower(parsed->hostname());
  // Stands in when there is no manifest, which means no host limits and no sites to write to. It
  // has to live as long as m, which may refer to it.
  const Manifest empty;
  const Manifest& m = st.manifest ? *st.manifest : empty;
  if (auto refused = env.fetcher->policy(m.fetch_only, host); !refused) return refuse(refused.error().message());

  FetchRequest req{.url = fetchWithoutFragment(*parsed), .fetchOnly = m.fetch_only};
  std::string verb(base::TrimSpace(method));
  for (char& c : verb) c = char(std::toupper(static_cast<unsigned char>(c)));
  const FetchSite* site = fetchSite(m, host);
  if (verb.empty() || verb == "GET") {
    // A plain read of a configured site also carries its headers. write here selects the client
    // and does not change the method, and siteHost lets fetch drop the headers when a redirect
    // leads elsewhere.
    if (site && !site->header.empty()) {
      siteHeader(req, *site);
      req.write = true;
      req.siteHost = host;
    }
    return FetchOutcome{.result = env.fetcher->fetch(ctx, req, start), .fetched = true};
  }
  if (verb != "POST" && verb != "PUT" && verb != "PATCH" && verb != "DELETE") {
    return refuse("method must be GET, POST, PUT, PATCH or DELETE");
  }
  if (!site) return refuse(fmt::format("the person did not allow writing to {}; only reading (GET) is open there", host));
  if (fetchLower(parsed->scheme) != "https") return refuse("writes go over https only");
  if (body.size() > 65536) return refuse(fmt::format("the body is over {} KB", 64));
  if (st.fetchWrites >= 20) return refuse(fmt::format("this task has sent {} writes already; no more can be sent", 20));
  std::string type(base::TrimSpace(contentType));
  if (type.empty()) type = "application/json";
  // The length is given because the literal contains a NUL, which would otherwise end the set
  // early. A line break in the value could start another header.
  if (type.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return refuse("that content_type is not valid");
  req.method = verb;
  req.body = body;
  req.write = true;
  req.siteHost = host;
  // The site's headers go in before setField, so a write's Accept replaces a configured one.
  siteHeader(req, *site);
  auto setField = [&](std::string_view name, std::string value) {
    std::erase_if(req.header, [&](const auto& f) { return base::http::EqualFold(f.first, name); });
    req.header.emplace_back(std::string(name), std::move(value));
  };
  if (!body.empty()) setField("Content-Type", type);
  setField("Accept", "application/json, text/plain;q=0.9, */*;q=0.5");
  // Recorded before sending, so the journal knows of the write even if the process stops halfway;
  // if recording fails, nothing is sent.
  if (auto e = webIntent(ctx, env, call.id, verb + " " + req.url, "fetch"); !e) return e.error();
  // wrote is set even when fetch reports a failure, because the request may have reached the site
  // before the error.
  return FetchOutcome{.result = env.fetcher->fetch(ctx, req, start), .fetched = true, .wrote = true};
}

}  // namespace agent
