/*
 * Lets a task use tools offered by MCP servers, spoken to in JSON-RPC over HTTPS. loadMCP reads
 * the servers from the manifest, opens a session for each acceptable one and has listMCP fill two
 * shared outputs: the tools by the name the model sees, and their definitions. mcpCall later sends
 * a call through the session its tool was listed on. Requests go through rpc, which numbers them,
 * keeps the session id and picks the matching answer out of a plain JSON or event-stream reply.
 * listMCP must have initialized a session before its tools are called.
 */
#include "agent/tools/mcp.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxAnswer = 2 << 20;
constexpr size_t kMaxServers = 8;
constexpr int kMaxPages = 10;
constexpr int kMaxToolsPerServer = 64;
constexpr size_t kMaxNameBytes = 20;

// The first `n` characters of `s`, with "…" when it held more.
std::string mcpCut(std::string_view s, size_t n) {
  // A byte that starts no valid UTF-8 sequence counts as one character, so the loop still moves
  // on, and a valid multi-byte character is not split. Exactly n characters come back unchanged:
  // "abc" with n = 3 stays whole, with n = 2 it becomes "ab…".
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t k = base::ValidUTF8Length(s.substr(i));
    i += k == 0 ? 1 : k;
    count++;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

bool mcpOptString(const ojson& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() || it->is_string();
}

std::string mcpStr(const ojson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

nlohmann::ordered_json MCPServer::toJSON() const {
  ojson o{{"name", Name}, {"url", URL}};
  if (!Token.empty()) o["token"] = Token;
  if (!Allow.empty()) o["allow"] = Allow;
  return o;
}

void MCPServer::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("url", URL);
  r.get("token", Token);
  r.get("allow", Allow);
}

HTTPMCPClient::HTTPMCPClient(MCPClientOptions o) : check(o.check ? o.check : refusePrivateAddress) {
  client = std::make_shared<base::http::Client>(base::http::ClientOptions{
      .timeout = o.timeout,
      .tls = base::http::TLSClientConfig{.rootsPEM = o.rootsPEM},
      .dial = guardedDial({.check = check, .resolve = o.resolve}),
  });
}

base::Result<MCPAnswer> HTTPMCPClient::post(const base::Context& ctx, std::string_view url,
                                            const std::vector<std::pair<std::string, std::string>>& header,
                                            std::string body, size_t limit) {
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.body = std::move(body);
  for (const auto& [k, v] : header) req.header.Set(k, v);
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return resp.error();
  MCPAnswer a{.status = resp->status(),
              .contentType = resp->header().Get("Content-Type"),
              .sessionID = resp->header().Get("Mcp-Session-Id")};
  // A failed read is kept beside the status instead of being returned, because rpc looks at the
  // status first and ignores the body of a notification's answer.
  if (auto read = resp->ReadUpTo(a.body, limit); !read) a.readError = read.error();
  return a;
}

// Returns the data of each event in an event stream. The data lines of one event are joined by
// newlines and a blank line ends it: "data: a", "data: b" and a blank line give one string, a and
// b on two lines. Lines with other field names are skipped.
std::vector<std::string> sseData(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); i++) {
    // Turns CRLF into LF so that a blank line is empty in the loop below; with a carriage return
    // left in it, it would not end the event.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text += body[i];
  }
  std::vector<std::string> events;
  std::string data;
  bool has = false;
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (has) data += '\n';
      data += line;
      has = true;
    } else if (line.empty() && has) {
      events.push_back(std::move(data));
      data.clear();
      has = false;
    }
  }
  // A stream that ends without its last blank line still yields that event.
  if (has) events.push_back(std::move(data));
  return events;
}

base::Result<std::string> mcpSession::rpc(const base::Context& ctx, std::string_view method,
                                          const nlohmann::ordered_json* params) {
  // Held through the whole exchange, so requests on a session go one at a time and nextID and
  // session cannot change midway.
  std::lock_guard lock(mu);
  const bool notification = method.starts_with("notifications/");
  ojson req{{"jsonrpc", "2.0"}, {"method", method}};
  if (params) req["params"] = *params;
  int64_t id = 0;
  if (!notification) {
    id = ++nextID;
    req["id"] = id;
  }
  std::vector<std::pair<std::string, std::string>> header = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"User-Agent", "Tembra-Hive-MCP/1"},
  };
  if (!srv.Token.empty()) header.emplace_back("Authorization", "Bearer " + srv.Token);
  if (method != "initialize") header.emplace_back("MCP-Protocol-Version", "2025-06-18");
  if (!session.empty()) header.emplace_back("Mcp-Session-Id", session);
  // One byte above the limit is asked for, so that an answer of exactly 2 MB can be told from a
  // longer one, which is refused below.
  auto answer = c->post(ctx, srv.URL, header, req.dump(), notification ? 64 << 10 : kMaxAnswer + 1);
  if (!answer) {
    // Returned without wrapping, so mcpCall can recognize it and report that the tool was not
    // called.
    if (isPrivateAddressRefusal(answer.error())) return ErrPrivateAddress;
    return answer.error().wrap("the MCP server did not answer");
  }
  if (method == "initialize" && !answer->sessionID.empty()) session = answer->sessionID;
  if (answer->status > 299) return base::Errorf("the MCP server answered HTTP {}", answer->status);
  if (notification) return std::string();
  if (answer->readError) return *answer->readError;
  if (answer->body.size() > kMaxAnswer) return base::Error("the MCP server's answer is over 2 MB");
  std::vector<std::string> payloads;
  if (answer->contentType.starts_with("text/event-stream")) payloads = sseData(answer->body);
  else payloads.push_back(std::move(answer->body));
  // An event stream may hold other messages besides the answer, so entries without this id are
  // passed over. The id is compared as text with its quotes removed: both 7 and "7" match request
  // 7.
  const std::string want = std::to_string(id);
  for (const auto& p : payloads) {
    auto reply = base::json::ParseLooseOrdered(p);
    if (!reply.is_object()) continue;
    auto idIt = reply.find("id");
    if (idIt == reply.end() || idIt->is_null()) continue;
    std::string got = idIt->dump();
    if (got.size() >= 2 && got.front() == '"' && got.back() == '"') got = got.substr(1, got.size() - 2);
    if (got != want) continue;
    if (auto err = reply.find("error"); err != reply.end() && !err->is_null()) {
      std::string msg = err->is_object() ? mcpStr(*err, "message") : "";
      int64_t code = 0;
      if (err->is_object()) {
        if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) code = c->get<int64_t>();
      }
      return base::Errorf("the MCP server: {} ({})", mcpCut(msg, 500), code);
    }
    auto result = reply.find("result");
    // A missing result becomes "null", which listMCP reads as a page without tools and mcpCall as
    // an empty result.
    return result == reply.end() ? std::string("null") : result->dump();
  }
  return base::Error("the MCP server gave no answer to the request");
}

base::Result<void> mcpServerProblem(std::string_view name, std::string_view url, std::string_view,
                                    const std::vector<std::string>&) {
  static const RE2 kName("^[a-z0-9][a-z0-9-]*$");
  if (name.size() > kMaxNameBytes || !RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kName)) {
    return base::Errorf("MCP server name {}: lower-case letters, digits and dashes, at most {}", base::Quote(name),
                        kMaxNameBytes);
  }
  auto u = base::http::ParseReference(url);
  std::string scheme = u ? u->scheme : "";
  for (char& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  bool ok = u && scheme == "https" && u->hasAuthority && !u->hostname().empty() && !u->hasUserinfo();
  if (!ok) return base::Errorf("MCP server {}: the address must be https, with no user name in it", name);
  return {};
}

// Builds the name the model sees: server "files" with tool "read.file" gives
// "mcp_files_read_file". Different tools can therefore end up with one name, and listMCP keeps the
// first. A name that is too long becomes 55 characters, "_" and 8 hex digits, 64 in all.
std::string mcpName(std::string_view server, std::string_view tool) {
  std::string name = fmt::format("mcp_{}_{}", server, tool);
  static const RE2 kOther("[^A-Za-z0-9_-]");
  RE2::GlobalReplace(&name, kOther, "_");
  // The chat API takes at most 64 characters of these: a longer name keeps its start and
  // a digest of the whole, so it is the same at every listing.
  if (name.size() > 64) name = name.substr(0, 55) + "_" + base::HexEncode(base::crypto::SHA256(name)).substr(0, 8);
  return name;
}

std::string mcpDef(std::string_view name, std::string_view server, std::string_view description,
                   std::string_view inputSchema, bool external) {
  std::string desc = fmt::format("[from the MCP server {}] {}", server, mcpCut(base::TrimSpace(description), 1000));
  if (external) {
    desc += " This tool acts outside (it is not read-only); the person allowed it. Use it only when the task needs it.";
  }
  ojson params = base::json::ParseLooseOrdered(inputSchema);
  // Anything but a schema of type "object" is replaced by one without properties, so the
  // definition still has usable parameters.
  if (!params.is_object() || !params.contains("type") || params["type"] != "object") {
    params = ojson{{"type", "object"}, {"properties", ojson::object()}};
  }
  return ojson{{"type", "function"}, {"function", {{"name", name}, {"description", desc}, {"parameters", params}}}}.dump();
}

base::Result<void> listMCP(const base::Context& ctx, const std::shared_ptr<mcpSession>& sess, MCPTools& tools,
                           std::vector<std::string>& defs) {
  ojson init{{"protocolVersion", "2025-06-18"},
             {"capabilities", ojson::object()},
             {"clientInfo", {{"name", "tembra-hive"}, {"version", "1"}}}};
  // The order matters: initialize brings the session id that later requests carry, and the
  // notification completes the handshake before tools are asked for.
  if (auto r = sess->rpc(ctx, "initialize", &init); !r) return r.error();
  if (auto r = sess->rpc(ctx, "notifications/initialized"); !r) return r.error();
  const auto& allow = sess->srv.Allow;
  const bool all = std::find(allow.begin(), allow.end(), "*") != allow.end();
  int admitted = 0;
  std::string cursor;
  // Both limits are needed: a server that keeps sending a cursor without offering admissible tools
  // is stopped by the page count.
  for (int page = 0; page < kMaxPages && admitted < kMaxToolsPerServer; page++) {
    const ojson params{{"cursor", cursor}};
    auto raw = sess->rpc(ctx, "tools/list", page > 0 ? &params : nullptr);
    if (!raw) return raw.error();
    ojson res = base::json::ParseLooseOrdered(*raw);
    auto unreadable = [] { return base::Error("tools/list: the answer does not read as a list of tools"); };
    if (!res.is_object() && !res.is_null()) return unreadable();
    ojson list = res.is_object() && res.contains("tools") ? res["tools"] : ojson::array();
    if (!list.is_array() && !list.is_null()) return unreadable();
    if (res.is_object() && !mcpOptString(res, "nextCursor")) return unreadable();
    if (list.is_null()) list = ojson::array();
    // The whole page is checked before a tool from it is admitted, so a malformed entry keeps out
    // its entire page. Tools from earlier pages stay in the outputs.
    for (const auto& t : list) {
      if (!t.is_object() || !mcpOptString(t, "name") || !mcpOptString(t, "description")) return unreadable();
      if (auto a = t.find("annotations"); a != t.end() && !a->is_null()) {
        if (!a->is_object()) return unreadable();
        if (auto h = a->find("readOnlyHint"); h != a->end() && !h->is_null() && !h->is_boolean()) return unreadable();
      }
    }
    for (const auto& t : list) {
      if (admitted >= kMaxToolsPerServer) break;
      const std::string name = mcpStr(t, "name");
      if (name.empty()) break;
      bool readOnly = false;
      if (auto a = t.find("annotations"); a != t.end() && a->is_object()) {
        if (auto h = a->find("readOnlyHint"); h != a->end() && h->is_boolean()) readOnly = h->get<bool>();
      }
      // A missing or null hint counts as not read-only, and such a tool is admitted only if the
      // allow list names it or holds "*".
      const bool external = !readOnly;
      if (external && !all && std::find(allow.begin(), allow.end(), name) == allow.end()) continue;
      const std::string facing = mcpName(sess->srv.Name, name);
      // Tools from all servers share this map, so a name already taken is skipped and does not use
      // up the limit.
      if (tools.count(facing)) continue;
      std::string schema = t.contains("inputSchema") ? t["inputSchema"].dump() : "";
      std::string def = mcpDef(facing, sess->srv.Name, mcpStr(t, "description"), schema, external);
      defs.push_back(def);
      tools[facing] = mcpTool{.sess = sess, .name = name, .external = external, .def = std::move(def)};
      admitted++;
    }
    cursor = res.is_object() ? mcpStr(res, "nextCursor") : "";
    if (cursor.empty()) break;
  }
  return {};
}

// Failures are logged, not returned: one bad server leaves the others usable, and a server list
// that does not parse gives no tools.
void loadMCP(const base::Context& ctx, MCPClient* client, const Manifest& manifest, MCPTools& tools,
             std::vector<std::string>& defs, base::log::Logger* logger) {
  tools.clear();
  defs.clear();
  base::log::Logger& log = logger ? *logger : base::log::Default();
  std::vector<MCPServer> servers;
  if (!manifest.mcp.empty()) {
    auto parsed = base::json::Parse(manifest.mcp.bytes());
    if (parsed && parsed->is_array()) {
      for (const auto& item : *parsed) {
        MCPServer s;
        if (item.is_object()) base::json::Reader(item).read(s);
        servers.push_back(std::move(s));
      }
    }
  }
  // The limit counts places in the manifest's list, so a skipped server uses up one of the eight.
  for (size_t i = 0; i < servers.size() && i < kMaxServers; i++) {
    const MCPServer& s = servers[i];
    if (auto bad = mcpServerProblem(s.Name, s.URL, s.Token, s.Allow); !bad) {
      log.Warn("mcp: server skipped", {{"err", bad.error()}});
      continue;
    }
    auto sess = std::make_shared<mcpSession>(client, s);
    if (auto err = listMCP(ctx, sess, tools, defs); !err) {
      log.Warn("mcp: server not reached", {{"server", s.Name}, {"err", err.error()}});
    }
  }
}

// Runs one tool call. Refusals and failed requests come back as an outcome with a text and
// ExitCode -1, while a failure the tool itself reports has ExitCode 1; only a webIntent failure is
// returned as an error. `called` tells whether the request may have reached the server.
base::Result<MCPOutcome> mcpCall(const base::Context& ctx, const WebCallEnv& env, const state& st, const mcpTool& tool,
                                 const ToolCall& call) {
  auto refuse = [](std::string text, bool called = false) {
    return MCPOutcome{.result = {.Output = std::move(text), .ExitCode = -1}, .called = called};
  };
  if (st.mcpCalls >= 100) return refuse(fmt::format("this task has made {} MCP calls already; work with what you have", 100));
  std::string_view text = base::TrimSpace(call.function.arguments);
  ojson args = text.empty() ? ojson::object() : base::json::ParseLooseOrdered(text);
  if (!args.is_object() && !args.is_null()) return refuse("the arguments must be a JSON object");
  if (args.is_discarded()) return refuse("the arguments must be a JSON object");
  // Comes after the argument checks and before rpc, so a malformed call does not get as far as
  // webIntent and a failure there stops the request.
  if (tool.external) {
    if (auto e = webIntent(ctx, env, call.id, call.function.name, "mcp"); !e) return e.error();
  }
  const ojson params{{"name", tool.name}, {"arguments", args}};
  auto raw = tool.sess->rpc(ctx, "tools/call", &params);
  // A refused address means the tool was not reached. After another error the server may already
  // have acted, so the call counts as made.
  if (!raw) return refuse(raw.error().message(), !isPrivateAddressRefusal(raw.error()));
  ojson res = base::json::ParseLooseOrdered(*raw);
  bool readable = res.is_object() || res.is_null();
  const ojson empty = ojson::object();
  const ojson& r = res.is_object() ? res : empty;
  ojson content = r.contains("content") ? r["content"] : ojson::array();
  readable = readable && (content.is_array() || content.is_null());
  if (readable && content.is_array()) {
    for (const auto& item : content) {
      readable = readable && item.is_object() && mcpOptString(item, "type") && mcpOptString(item, "text");
    }
  }
  if (auto e = r.find("isError"); readable && e != r.end() && !e->is_null() && !e->is_boolean()) readable = false;
  if (!readable) return refuse("the MCP server's answer could not be read", true);
  std::string out;
  if (content.is_array()) {
    for (size_t i = 0; i < content.size(); i++) {
      if (i) out += "\n";
      std::string type = mcpStr(content[i], "type");
      out += type == "text" ? mcpStr(content[i], "text") : fmt::format("[{} content left out]", type);
    }
  }
  if (out.empty()) {
    // Structured content is used only when the content list gave no output at all.
    if (auto sc = r.find("structuredContent"); sc != r.end() && !sc->is_null()) out = sc->dump();
  }
  out = mcpCut(out, 12000);
  const bool isError = r.contains("isError") && r["isError"].is_boolean() && r["isError"].get<bool>();
  return MCPOutcome{.result = {.Output = std::move(out), .ExitCode = isError ? 1 : 0}, .called = true};
}

}  // namespace agent
