// The MCP client against real servers: a peer on the official SDK over https under a test
// authority, server-everything behind a TLS reverse proxy, and small servers of our own
// for the answers the SDK never gives (split events, string IDs, failures).
#include "agent/tools/mcp.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/loop/runner.h"
#include "agent/tools/journal_rig_test.h"
#include "agent/tools/web_rig_test.h"
#include "base/fs.h"
#include "base/http/reverse_proxy.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "base/proc.h"
#include "testing/standin/authority.h"
#include "testing/standin/closed_port.h"
#include "testing/standin/free_port.h"

namespace agent {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

using webrig::admitAll;
using webrig::testNames;

// Reads one line of a child's standard output.
std::string readLine(int fd) {
  std::string line;
  // One byte is read at a time, so nothing after the newline is taken from the pipe. End of file
  // or a read error also ends the loop, and the caller gets what came before it, which may be
  // empty.
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The SDK peer, serving the given servers at https://mcp.test:PORT/s/NAME.
struct Peer {
  // The steps depend on each other: the certificate goes into the config file, the file must exist
  // before the child that reads it starts, and the client trusts the same authority. The
  // constructor returns only after the child has printed its first line, so a test can connect at
  // once.
  explicit Peer(ojson servers) {
    auto a = standin::NewAuthority("mcp peer", {"mcp.test"});
    EXPECT_TRUE(a);
    auth = std::move(*a);
    const std::string cfg = dir.Path("peer.json");
    EXPECT_TRUE(base::fs::WriteAtomic(cfg, ojson{{"cert", auth.certPEM}, {"key", auth.keyPEM}, {"servers", servers}}.dump()));
    auto script = base::fs::ReadFile(std::string(PEER_SCRIPTS_DIR) + "/mcp_peer.mjs");
    EXPECT_TRUE(script);
    // The script is passed as text with -e, and node then resolves package imports from the
    // working directory, hence dir.
    base::proc::Command node{.path = "node",
                             .args = {"--input-type=module", "-e", script ? *script : ""},
                             .dir = PEERS_DIR,
                             .extraEnv = {"MCP_PEER_CONFIG=" + cfg}};
    auto p = base::proc::Start(node);
    EXPECT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    // Blocks until the child prints a line or closes its output; a child that dies at once gives
    // an empty line and fails the check below.
    std::string line = readLine(proc->outputFd());
    EXPECT_TRUE(line.starts_with("listening ")) << line;
    // "listening " is 10 characters, so "listening 40123" gives "40123". A shorter line gives "0",
    // which keeps the URLs well formed while the test fails.
    port = line.size() > 10 ? line.substr(10) : "0";
    // The client's default check refuses private addresses, and the peer runs on this machine, so
    // the check is replaced. rootsPEM makes the client accept the certificate made above.
    client = std::make_shared<HTTPMCPClient>(MCPClientOptions{.check = admitAll, .resolve = testNames, .rootsPEM = auth.caPEM});
  }
  // The child has to be killed first, as Wait returns only when it has ended. The members are
  // destroyed after this body, so the config directory outlives the process that uses it.
  ~Peer() {
    (void)proc->Kill();
    proc->Wait();
  }
  std::string url(std::string_view name) const { return fmt::format("https://mcp.test:{}/s/{}", port, name); }
  // What server `name` was sent.
  json log(std::string_view name) {
    // The log has its own path beside /s/, so reading it does not go through a server's MCP
    // endpoint. An empty body is posted because the client can only post.
    auto r = client->post(base::Background(), fmt::format("https://mcp.test:{}/log/{}", port, name), {}, "", 1 << 20);
    EXPECT_TRUE(r);
    return r ? json::parse(r->body) : json();
  }
  base::fs::TempDir dir;
  standin::Authority auth;
  std::unique_ptr<base::proc::Process> proc;
  std::string port;
  std::shared_ptr<HTTPMCPClient> client;
};

// `result` tells the peer how to answer a call: "echo" returns the arguments as text, an object is
// a result of its own. The spaces around the description are there to show that the definition
// trims them. With `readOnly` empty the tool carries no such mark and counts as acting outside.
ojson peerTool(std::string name, std::optional<bool> readOnly = true, ojson result = "echo") {
  ojson t{{"name", name}, {"description", "  does " + name + " "}, {"result", result}};
  if (readOnly) t["readOnly"] = *readOnly;
  return t;
}

// The list is encoded as it stands, without going through MCPServer, so a test can put malformed
// entries in the manifest.
Manifest withServers(const ojson& servers) {
  Manifest m;
  m.tools = {"mcp"};
  m.mcp = base::json::Raw::Encode(servers);
  return m;
}

// The map is ordered, so the names come out sorted and not in the order of admission; `defs` keeps
// the order of admission.
std::vector<std::string> names(const MCPTools& tools) {
  std::vector<std::string> out;
  for (const auto& [k, v] : tools) out.push_back(k);
  return out;
}

// The list has nine entries. Four are refused before any connection and still use up places among
// the first eight, so s7 is the seventh and is loaded, s8 is the eighth and is refused, and s9 is
// the ninth and is not contacted.
TEST(MCPLoad, AdmitsWhatTheOwnerAllowsFromTheFirstEightSoundServers) {
  // In "ro", a.b and a_b both become mcp_ro_a_b, and the first one listed keeps the name. Its
  // other two tools act outside and nothing allows them. "all" lets everything in through "*",
  // while "some" allows y, so its x is dropped and the read-only a.b needs no permission.
  ojson servers{
      {"ro", {{"tools", {peerTool("a.b"), peerTool("a_b"), peerTool("plain", std::nullopt), peerTool("act", false)}}}},
      {"all", {{"json", true}, {"tools", {peerTool("x", std::nullopt), peerTool("y", false)}}}},
      {"some", {{"tools", {peerTool("x", false), peerTool("y", false), peerTool("a.b")}}}},
      {"s7", {{"tools", {peerTool("t")}}}},
      {"s8", {{"tools", {peerTool("t")}}}},
      {"s9", {{"tools", {peerTool("t")}}}},
  };
  Peer peer(servers);
  ojson list = ojson::array({
      {{"name", "ro"}, {"url", peer.url("ro")}},
      {{"name", "all"}, {"url", peer.url("all")}, {"allow", {"*"}}},
      {{"name", "some"}, {"url", peer.url("some")}, {"allow", {"y"}}},
      {{"name", "Caps"}, {"url", peer.url("ro")}},
      {{"name", "a-name-of-21-bytes-xx"}, {"url", peer.url("ro")}},
      {{"name", "plainhttp"}, {"url", "http://mcp.test:" + peer.port + "/s/ro"}},
      {{"name", "s7"}, {"url", peer.url("s7")}},
      {{"name", "s8"}, {"url", "https://u@mcp.test:" + peer.port + "/s/s8"}},
      {{"name", "s9"}, {"url", peer.url("s9")}},
  });
  base::log::CapturedLog log;
  MCPTools tools;
  std::vector<std::string> defs;
  loadMCP(base::Background(), peer.client.get(), withServers(list), tools, defs, &log.logger);
  // Six tools: one from ro, two from all, two from some and one from s7.
  EXPECT_EQ(names(tools), (std::vector<std::string>{"mcp_all_x", "mcp_all_y", "mcp_ro_a_b", "mcp_s7_t", "mcp_some_a_b", "mcp_some_y"}));
  ASSERT_EQ(defs.size(), 6u);
  EXPECT_EQ(json::parse(defs[0]),
            json::parse(R"({"type":"function","function":{"name":"mcp_ro_a_b","description":"[from the MCP server ro] does a.b",)"
                        R"("parameters":{"type":"object","properties":{}}}})"));
  // defs[0] is ro's one tool, so 1 and 2 are x and y of "all". An outside-acting tool has the
  // warning added after its trimmed description.
  EXPECT_EQ(json::parse(defs[2])["function"]["description"],
            "[from the MCP server all] does y This tool acts outside (it is not read-only); the person allowed it. Use it only when the task needs it.");
  EXPECT_FALSE(tools["mcp_ro_a_b"].external);
  EXPECT_TRUE(tools["mcp_all_x"].external);  // no annotations: acts outside
  // The call must use the server's own name for the tool, so the dot that the model-facing name
  // lost is kept here.
  EXPECT_EQ(tools["mcp_ro_a_b"].name, "a.b");
  EXPECT_EQ(log.count("mcp: server skipped"), 4);
  // The log line holds the message with its quotes escaped, so a backslash stands before each
  // quote in the text searched for.
  EXPECT_EQ(log.count("MCP server name \\\"Caps\\\": lower-case letters, digits and dashes, at most 20"), 1);
  EXPECT_EQ(log.count("MCP server plainhttp: the address must be https, with no user name in it"), 1);
  EXPECT_EQ(log.count("MCP server s8: the address must be https"), 1);
  EXPECT_TRUE(peer.log("s9").empty());
  EXPECT_FALSE(peer.log("s7").empty());

  // The exchange's headers: a session from "initialize" on, and the version after it.
  json seen = peer.log("ro");
  // At least three requests: "initialize", the "initialized" notification and one listing.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_FALSE(seen[0]["headers"].contains("mcp-session-id"));
  EXPECT_FALSE(seen[0]["headers"].contains("mcp-protocol-version"));
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Tembra-Hive-MCP/1");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["params"],
            json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"tembra-hive","version":"1"}})"));
  // "Caps" and the 21-byte name point at ro as well. Had either been contacted, a second
  // "initialize" without a session would stand in this log and fail the loop.
  for (size_t i = 1; i < seen.size(); i++) {
    EXPECT_FALSE(seen[i]["headers"].value("mcp-session-id", "").empty());
    EXPECT_EQ(seen[i]["headers"]["mcp-protocol-version"], "2025-06-18");
  }
  // A notification carries no ID, so it uses up none of the session's request numbers.
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>()), json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));

  // Through the runner: the tools follow the built-in ones, and a reload starts afresh.
  Runner r;
  r.MCP = peer.client;
  Manifest m = withServers(ojson::array({list[0]}));
  ASSERT_TRUE(r.loadMCPTools(base::Background(), m));
  auto offered = r.tools(&m);
  // One built-in tool and the single tool that ro gets admitted, with the same definition text as
  // in the direct load.
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1], defs[0]);
}

// Three limits, one server each: 64 tools from one server, 10 pages of a listing, and 64
// characters for a name.
TEST(MCPLoad, PagesToolsAndLongNamesHaveTheirLimits) {
  ojson many = ojson::array(), endless = ojson::array();
  for (int i = 0; i < 100; i++) many.push_back(peerTool(fmt::format("t{:03}", i)));
  // With a page size of 1 each listing request brings one tool, so ten pages give ten of these
  // twenty.
  for (int i = 0; i < 20; i++) endless.push_back(peerTool(fmt::format("e{:02}", i)));
  const std::string longName(80, 'n');
  Peer peer(ojson{{"many", {{"pageSize", 100}, {"tools", many}}},
             {"endless", {{"pageSize", 1}, {"endless", true}, {"json", true}, {"tools", endless}}},
             {"long", {{"tools", {peerTool(longName), peerTool(longName + "x")}}}}});
  ojson list = ojson::array({{{"name", "many"}, {"url", peer.url("many")}},
                             {{"name", "endless"}, {"url", peer.url("endless")}},
                             {{"name", "long"}, {"url", peer.url("long")}}});
  MCPTools tools;
  std::vector<std::string> defs;
  loadMCP(base::Background(), peer.client.get(), withServers(list), tools, defs);
  int fromMany = 0, fromEndless = 0;
  for (const auto& [k, v] : tools) {
    fromMany += k.starts_with("mcp_many_");
    fromEndless += k.starts_with("mcp_endless_");
  }
  // The limit counts per server: the three together admit 64 + 10 + 2 = 76 tools.
  EXPECT_EQ(fromMany, 64);
  EXPECT_EQ(fromEndless, 10);
  int lists = 0;
  for (const auto& req : peer.log("endless")) lists += json::parse(req["body"].get<std::string>())["method"] == "tools/list";
  EXPECT_EQ(lists, 10);

  std::vector<std::string> longOnes;
  for (const auto& [k, v] : tools) {
    if (k.starts_with("mcp_long_")) longOnes.push_back(k);
  }
  ASSERT_EQ(longOnes.size(), 2u);
  for (const auto& n : longOnes) {
    // "mcp_long_" is 9 characters, then come 46 of the name and an underscore, 56 in all, which
    // leaves 8 for a suffix. The two names agree in their first 80 characters, so the suffix has
    // to depend on the whole name to keep them apart.
    EXPECT_EQ(n.size(), 64u);
    EXPECT_TRUE(n.starts_with("mcp_long_" + std::string(46, 'n') + "_")) << n;
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << n;
  }
  EXPECT_NE(longOnes[0], longOnes[1]);
  // A second load must give the same names, since the model may have seen them in an earlier run;
  // a random suffix would fail here.
  MCPTools again;
  loadMCP(base::Background(), peer.client.get(), withServers(list), again, defs);
  EXPECT_EQ(names(again), names(tools));
}

TEST(MCPCall, AnswersBecomeTextInJSONAndInEvents) {
  // The cases in turn: text mixed with an image, an empty content list beside structured content,
  // a failure reported by the tool itself, and an answer over the size limit.
  const ojson results{
      {"pic", {{"content", {{{"type", "text"}, {"text", "hello"}}, {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}}}}},
      {"shape", {{"content", ojson::array()}, {"structuredContent", {{"n", 1}}}}},
      {"bad", {{"content", {{{"type", "text"}, {"text", "it broke"}}}}, {"isError", true}}},
      {"big", {{"big", 2 << 20}}},
  };
  // The same cases run against both forms of answer, and the text the model gets must not depend
  // on the form.
  for (bool jsonAnswers : {true, false}) {
    SCOPED_TRACE(jsonAnswers ? "JSON answers" : "event streams");
    ojson ts = ojson::array({peerTool("echo"), peerTool("send", false)});
    for (const auto& [name, res] : results.items()) ts.push_back(peerTool(name, true, res));
    Peer peer(ojson{{"srv", {{"json", jsonAnswers}, {"tools", ts}}}});
    MCPTools tools;
    std::vector<std::string> defs;
    loadMCP(base::Background(), peer.client.get(),
            withServers(ojson::array({{{"name", "srv"}, {"url", peer.url("srv")}, {"token", "tok"}, {"allow", {"send"}}}})),
            tools, defs);
    // echo, send and the four tools of the table; send acts outside and is here only because
    // "allow" names it.
    ASSERT_EQ(tools.size(), 6u);
    JournalRig journal;
    state st;
    // `st` is captured by reference, so the count set further down applies to the calls made after
    // it.
    auto call = [&](std::string name, std::string args) {
      ToolCall c{.id = "call-" + name, .function = {name, std::move(args)}};
      auto out = mcpCall(base::Background(), {.mcp = peer.client.get(), .journal = &*journal.journal}, st, tools.at(name), c);
      EXPECT_TRUE(out) << out.error().message();
      return out ? *out : MCPOutcome{};
    };
    // The exit code tells the failures apart: 1 is an error the tool reported in its result, -1 a
    // call that gave no usable result. `called` is false when the arguments are refused before
    // sending, but true for the oversized answer, since the server had run the tool by then. Blank
    // arguments are sent as an empty object.
    struct tc {
      std::string tool, args, output;
      int exit;
      bool called;
    } cases[] = {
        {"mcp_srv_echo", "  ", "{}", 0, true},
        {"mcp_srv_echo", R"({"q":"fish"})", R"({"q":"fish"})", 0, true},
        {"mcp_srv_echo", "[1]", "the arguments must be a JSON object", -1, false},
        {"mcp_srv_echo", "{", "the arguments must be a JSON object", -1, false},
        {"mcp_srv_pic", "{}", "hello\n[image content left out]", 0, true},
        {"mcp_srv_shape", "{}", R"({"n":1})", 0, true},
        {"mcp_srv_bad", "{}", "it broke", 1, true},
        {"mcp_srv_big", "{}", "the MCP server's answer is over 2 MB", -1, true},
    };
    for (const auto& c : cases) {
      auto out = call(c.tool, c.args);
      EXPECT_EQ(out.result.Output, c.output) << c.tool << " " << c.args;
      EXPECT_EQ(out.result.ExitCode, c.exit) << c.tool;
      EXPECT_EQ(out.called, c.called) << c.tool;
    }
    EXPECT_TRUE(journal.entries().empty());  // read-only tools write no intent
    // The last request logged is the latest call, so this shows that the token goes with calls and
    // not only with the opening exchange.
    EXPECT_EQ(peer.log("srv").back()["headers"]["authorization"], "Bearer tok");

    auto sent = call("mcp_srv_send", R"({"to":"x"})");
    EXPECT_EQ(sent.result.Output, R"({"to":"x"})");
    auto entries = journal.entries();
    // Exactly one entry, since the journal is new in each pass and the calls before this one were
    // to read-only tools.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Kind, "intent");
    // The record names the call and the tool and leaves the arguments out.
    EXPECT_EQ(json::parse(entries[0].Body.bytes()),
              (json{{"call_id", "call-mcp_srv_send"}, {"command", "mcp_srv_send"}, {"tool", "mcp"}}));

    // mcpCall takes the state as const and cannot raise the count itself; it only compares. At 100
    // the call is refused before anything is sent, so `called` stays false.
    st.mcpCalls = 100;
    auto over = call("mcp_srv_echo", "{}");
    EXPECT_EQ(over.result.Output, "this task has made 100 MCP calls already; work with what you have");
    EXPECT_FALSE(over.called);
  }
}

// A server of our own for answers the SDK does not give: `answer` gets the JSON-RPC
// request and writes the reply.
struct RawServer {
  // The server listens on port 0 and so gets a free port, which server() reads back for the URL. A
  // body that cannot be read reaches `answer` as JSON null, and the parser is told not to throw on
  // malformed text.
  explicit RawServer(std::function<void(base::http::ResponseWriter&, const json&)> answer) {
    auto a = standin::NewAuthority("raw mcp", {"raw.test"});
    EXPECT_TRUE(a);
    auth = std::move(*a);
    srv = std::make_unique<base::http::Server>(
        [answer](base::http::ResponseWriter& w, base::http::Request& r) {
          auto body = r.ReadBody(1 << 20);
          answer(w, json::parse(body ? *body : "null", nullptr, false));
        },
        base::http::ServerOptions{.tls = auth.tls});
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    client = std::make_shared<HTTPMCPClient>(MCPClientOptions{.check = admitAll, .resolve = testNames, .rootsPEM = auth.caPEM});
  }
  ~RawServer() { (void)srv->Shutdown(base::kSecond * 5); }
  // No "allow" is set, so only read-only tools are admitted from this server, and their names
  // begin with "mcp_raw_".
  MCPServer server() const { return {.Name = "raw", .URL = fmt::format("https://raw.test:{}/mcp", srv->port())}; }
  standin::Authority auth;
  std::unique_ptr<base::http::Server> srv;
  std::shared_ptr<HTTPMCPClient> client;
};

// The headers have to be set before WriteHeader sends them. An empty type leaves Content-Type out,
// as for the bodiless 202 that answers a notification.
void reply(base::http::ResponseWriter& w, int status, std::string type, std::string body) {
  if (!type.empty()) w.header().Set("Content-Type", type);
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The stream mixes line endings, puts a comment and an event ID before the data, splits the JSON
// over three data lines and ends without a blank line. The event's own "id: 7" is not the JSON-RPC
// ID and must not be matched.
TEST(MCPExchange, EventsAreJoinedAndMatchedByTheRequestID) {
  RawServer raw([](base::http::ResponseWriter& w, const json& req) {
    const std::string method = req.value("method", "");
    // "initialize" took ID 1 and the notification none, so the listing is request 2. The text "2"
    // has to match the number 2, and the event for 99 has to be passed over: its empty list would
    // admit no tool.
    if (method == "tools/list") {
      // Another request's event first, then the answer in three data lines, its ID a string.
      return reply(w, 200, "text/event-stream; charset=utf-8",
                   "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"tools\":[]}}\r\n\r\n"
                   ": a comment\nid: 7\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"2\",\ndata:  \"result\":{\"tools\":\ndata:[{\"name\":\"t\",\"annotations\":{\"readOnlyHint\":true}}]}}");
    }
    if (method == "tools/call") {
      return reply(w, 200, "application/json",
                   R"({"jsonrpc":"2.0","id":)" + req["id"].dump() + R"(,"error":{"code":-32602,"message":")" +
                       std::string(600, 'm') + R"("}})");
    }
    if (method.starts_with("notifications/")) return reply(w, 202, "", "");
    // The fixed ID fits because "initialize" is the first request of a new session and so has ID
    // 1.
    reply(w, 200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  auto sess = std::make_shared<mcpSession>(raw.client.get(), raw.server());
  MCPTools tools;
  std::vector<std::string> defs;
  auto listed = listMCP(base::Background(), sess, tools, defs);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(names(tools), std::vector<std::string>{"mcp_raw_t"});
  state st;
  // No journal is given, which a read-only tool does not need. The arguments are an empty text,
  // accepted as an empty object.
  auto out = mcpCall(base::Background(), {.mcp = raw.client.get()}, st, tools.at("mcp_raw_t"), {.id = "c", .function = {"mcp_raw_t", ""}});
  ASSERT_TRUE(out);
  // Of the 600 characters 500 are kept, followed by an ellipsis and the error code. The server did
  // answer, so the call counts as made.
  EXPECT_EQ(out->result.Output, "the MCP server: " + std::string(500, 'm') + "… (-32602)");
  EXPECT_TRUE(out->called);

  // Data lines of one event are joined with a newline, and one space after the colon is dropped if
  // there is one. The extra blank line after "c" makes no event. The last two lines give one empty
  // text, ended by the end of the input.
  EXPECT_EQ(sseData("data: a\ndata:b\n\ndata: c\r\n\r\n\ndata\ndata:"),
            (std::vector<std::string>{"a\nb", "c", ""}));
}

// Each way an exchange can fail has its own message, and whether the server was reached decides
// `called`.
TEST(MCPExchange, FailuresReachTheModelAsText) {
  RawServer broken([](base::http::ResponseWriter& w, const json& req) {
    if (req.value("method", "") == "initialize") return reply(w, 200, "application/json", R"({"jsonrpc":"2.0","id":2,"result":{}})");
    reply(w, 500, "text/plain", "no");
  });
  // Only the start of the message is compared, so a caller need not know what follows it. The
  // error is returned for a closer look.
  const auto check = [](mcpSession& s, std::string_view want, std::string_view method = "tools/list") -> base::Error {
    auto r = s.rpc(base::Background(), method);
    EXPECT_FALSE(r);
    if (r) return base::Error("no error");
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    return r.error();
  };
  // rpc does not insist on a successful "initialize", so the same session can go on to the second
  // check. There the status decides and the body "no" is not read as an answer.
  mcpSession s(broken.client.get(), broken.server());
  (void)check(s, "the MCP server gave no answer to the request", "initialize");  // answered with ID 2
  (void)check(s, "the MCP server answered HTTP 500");

  // A closed port.
  const standin::ClosedPort closed;
  mcpSession gone(broken.client.get(), {.Name = "gone", .URL = fmt::format("https://raw.test:{}/", closed.port())});
  (void)check(gone, "the MCP server did not answer: ");

  // The default check: the refusal itself, and nothing reached.
  HTTPMCPClient guarded({.resolve = testNames, .rootsPEM = broken.auth.caPEM});
  // The server is up and the name resolves; only the default address check stands in the way.
  mcpSession refused(&guarded, broken.server());
  base::Error err = check(refused, "that address is on a private network and cannot be reached");
  // The whole message is compared here: the refusal is passed on as it is, without the words "the
  // MCP server did not answer" before it.
  EXPECT_EQ(err.message(), ErrPrivateAddress.message());
  // The tool is built by hand, as nothing could be listed through this client. The refusal comes
  // before a connection is made, so `called` is false, unlike after an HTTP error.
  mcpTool t{.sess = std::make_shared<mcpSession>(&guarded, broken.server()), .name = "t", .external = false, .def = ""};
  state st;
  auto out = mcpCall(base::Background(), {.mcp = &guarded}, st, t, {.id = "c", .function = {"mcp_raw_t", "{}"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->result.Output, ErrPrivateAddress.message());
  EXPECT_FALSE(out->called);
}

// An answer that nests 100,000 levels, in either form, is no answer: the client neither
// writes it out again nor walks it, so the program goes on and the next answer is read.
TEST(MCPExchange, AnAnswerNestedTooDeepIsNoAnswer) {
  // 200,000 characters, well under the 2 MB limit, so it is the depth and not the size that gets
  // the answer refused. The handler below holds this string by reference, so it is declared before
  // the server and outlives it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  RawServer raw([&](base::http::ResponseWriter& w, const json& req) {
    const std::string method = req.value("method", "");
    // A notification has no ID to answer with.
    if (method.starts_with("notifications/")) return reply(w, 202, "", "");
    // The head leaves the outer object open, and each reply closes it: one brace after a bare
    // result, two where structuredContent opened another object.
    const std::string head = R"({"jsonrpc":"2.0","id":)" + req["id"].dump() + R"(,"result":)";
    if (method == "tools/list") return reply(w, 200, "application/json", head + deep + "}");
    // The arguments of the call pick the form of the deep answer, as an event or as plain JSON;
    // any others get the short answer at the end, and so does "initialize".
    if (method == "tools/call" && req["params"]["arguments"].contains("events")) {
      return reply(w, 200, "text/event-stream", "data: " + head + deep + "}\n\n");
    }
    if (method == "tools/call" && req["params"]["arguments"].contains("deep")) {
      return reply(w, 200, "application/json", head + R"({"structuredContent":)" + deep + "}}");
    }
    reply(w, 200, "application/json", head + R"({"content":[{"type":"text","text":"fine"}]})" + "}");
  });
  auto sess = std::make_shared<mcpSession>(raw.client.get(), raw.server());
  MCPTools tools;
  std::vector<std::string> defs;
  auto listed = listMCP(base::Background(), sess, tools, defs);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "the MCP server gave no answer to the request");

  // The listing failed and admitted nothing, so the tool is made by hand. It uses the same
  // session, which has to stay usable after a failed exchange.
  mcpTool t{.sess = sess, .name = "t", .external = false, .def = ""};
  state st;
  // "{}" comes last on purpose: its answer shows that the two bad ones before it did not spoil the
  // session.
  for (const std::string args : {R"({"deep":1})", R"({"events":1})", "{}"}) {
    auto out = mcpCall(base::Background(), {.mcp = raw.client.get()}, st, t, {.id = "c", .function = {"mcp_raw_t", args}});
    ASSERT_TRUE(out) << args;
    EXPECT_EQ(out->result.Output, args == "{}" ? "fine" : "the MCP server gave no answer to the request") << args;
    EXPECT_TRUE(out->called) << args;
  }
  // Arguments from the model that nest too deep are refused before anything is sent.
  auto out = mcpCall(base::Background(), {.mcp = raw.client.get()}, st, t,
                     {.id = "c", .function = {"mcp_raw_t", "{\"a\":" + deep + "}"}});
  ASSERT_TRUE(out);
  // This text is an object and well formed, so only its depth can be the reason for the refusal.
  EXPECT_EQ(out->result.Output, "the arguments must be a JSON object");
  EXPECT_FALSE(out->called);
}

// Passes each exchange to the real client and keeps the method and the answer's type.
struct SeenClient final : MCPClient {
  // The inner client is not owned and must outlive this one.
  explicit SeenClient(MCPClient* inner) : inner(inner) {}
  base::Result<MCPAnswer> post(const base::Context& ctx, std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& header, std::string body,
                               size_t limit) override {
    // The method is read first because the body is moved into the inner call on the next line.
    std::string method = json::parse(body, nullptr, false).value("method", "");
    auto r = inner->post(ctx, url, header, std::move(body), limit);
    // A failed exchange is recorded too, with an empty type.
    seen.emplace_back(method, r ? r->contentType : "");
    return r;
  }
  MCPClient* inner;
  std::vector<std::pair<std::string, std::string>> seen;
};

// server-everything in its streamable HTTP mode, reached over TLS through our reverse proxy:
// the client's whole road against the reference server of the protocol's own SDK.
// Starts server-everything in its streamable HTTP mode on `port`; none when it ends before
// it listens.
std::unique_ptr<base::proc::Process> startEverything(int port) {
  base::proc::Command node{
      .path = "node",
      .args = {std::string(PEERS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"},
      .extraEnv = {"PORT=" + std::to_string(port)}};
  // Both output streams are read as one, so the announcement is found on whichever it is printed.
  node.output = base::proc::Output::kCombined;
  auto p = base::proc::Start(node);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return nullptr;
  std::string line;
  // Lines are gathered byte by byte until one announces the port. If the output ends first, `line`
  // holds the unfinished last line for the failure message, and the process is killed and waited
  // for.
  for (char c; ::read((*p)->outputFd(), &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.find("listening on port") != std::string::npos) return std::move(*p);
    line.clear();
  }
  ADD_FAILURE() << "server-everything ended before it listened: " << line;
  (void)(*p)->Kill();
  (*p)->Wait();
  return nullptr;
}

TEST(MCPEverything, TheWholeRoadAgainstTheReferenceServer) {
  // The server takes the port it is given: one no other test of the run can be given.
  const int port = standin::FreePort();
  std::unique_ptr<base::proc::Process> proc = startEverything(port);
  ASSERT_TRUE(proc);
  auto auth = standin::NewAuthority("everything front", {"everything.test"});
  ASSERT_TRUE(auth);
  auto rp = base::http::ReverseProxy::New(fmt::format("http://127.0.0.1:{}", port));
  ASSERT_TRUE(rp);
  // The client accepts only https while the server speaks plain HTTP, so this front ends TLS and
  // passes the requests on.
  base::http::Server front(*rp, {.tls = auth->tls});
  ASSERT_TRUE(front.Listen("127.0.0.1:0"));
  HTTPMCPClient https({.check = admitAll, .resolve = testNames, .rootsPEM = auth->caPEM});
  SeenClient client(&https);
  const std::string url = fmt::format("https://everything.test:{}/mcp", front.port());

  // The first pass allows nothing and checks only what is admitted; the second allows everything
  // with "*" and goes on to make calls.
  for (const auto& [allow, external] : {std::pair{ojson::array(), false}, std::pair{ojson::array({"*"}), true}}) {
    SCOPED_TRACE(allow.dump());
    MCPTools tools;
    std::vector<std::string> defs;
    base::log::CapturedLog log;
    loadMCP(base::Background(), &client, withServers(ojson::array({{{"name", "every"}, {"url", url}, {"allow", allow}}})),
            tools, defs, &log.logger);
    // A server that is left out would be logged, so an empty log shows that the load went through.
    EXPECT_EQ(log.lines, std::vector<std::string>{});
    EXPECT_EQ(defs.size(), tools.size());
    // Its read-only tools are always admitted, an outside-acting one only when allowed.
    for (const char* name : {"mcp_every_echo", "mcp_every_get-sum", "mcp_every_get-structured-content"}) {
      EXPECT_TRUE(tools.count(name)) << name << " " << ::testing::PrintToString(names(tools));
    }
    EXPECT_EQ(tools.count("mcp_every_toggle-simulated-logging"), external ? 1u : 0u);
    if (!external) continue;
    EXPECT_TRUE(tools.at("mcp_every_toggle-simulated-logging").external);
    EXPECT_FALSE(tools.at("mcp_every_echo").external);

    JournalRig journal;
    state st;
    // The tool and the name are passed separately, so that a changed copy of a tool can be called
    // under another name.
    auto call = [&](const mcpTool& t, std::string name, std::string args) {
      ToolCall c{.id = "call-" + name, .function = {name, std::move(args)}};
      auto out = mcpCall(base::Background(), {.mcp = &client, .journal = &*journal.journal}, st, t, c);
      EXPECT_TRUE(out) << out.error().message();
      return out ? *out : MCPOutcome{};
    };
    struct tc {
      std::string tool, args, output;
      int exit;
    } cases[] = {
        {"mcp_every_echo", R"({"message":"hello there"})", "Echo: hello there", 0},
        {"mcp_every_get-sum", R"({"a":2,"b":40})", "The sum of 2 and 40 is 42.", 0},
    };
    for (const auto& c : cases) {
      auto out = call(tools.at(c.tool), c.tool, c.args);
      EXPECT_EQ(out.result.Output, c.output) << c.tool;
      EXPECT_EQ(out.result.ExitCode, c.exit) << c.tool;
      EXPECT_TRUE(out.called) << c.tool;
    }
    EXPECT_TRUE(journal.entries().empty());  // read-only tools write no intent

    // The server's own errors reach the model as text: arguments it refuses and a tool it
    // does not have (a tool that went away after the listing).
    auto refused = call(tools.at("mcp_every_get-sum"), "mcp_every_get-sum", R"({"a":"two"})");
    // Only a nonzero code is required, which covers both ways of failing: 1 for an error inside
    // the result and -1 for a JSON-RPC error.
    EXPECT_NE(refused.result.ExitCode, 0) << refused.result.Output;
    EXPECT_FALSE(refused.result.Output.empty());
    // The copy shares the session with the admitted tool, so only the name on the server differs.
    mcpTool gone = tools.at("mcp_every_echo");
    gone.name = "no-such-tool";
    auto unknown = call(gone, "mcp_every_no-such-tool", "{}");
    EXPECT_NE(unknown.result.ExitCode, 0) << unknown.result.Output;
    EXPECT_NE(unknown.result.Output.find("no-such-tool"), std::string::npos) << unknown.result.Output;

    auto acted = call(tools.at("mcp_every_toggle-simulated-logging"), "mcp_every_toggle-simulated-logging", "{}");
    EXPECT_TRUE(acted.result.Output.starts_with("Started simulated")) << acted.result.Output;
    EXPECT_EQ(acted.result.ExitCode, 0);
    auto entries = journal.entries();
    // The echo, sum and refused calls before this were read-only, so the one entry belongs to this
    // call.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Kind, "intent");
    EXPECT_EQ(json::parse(entries[0].Body.bytes()),
              (json{{"call_id", "call-mcp_every_toggle-simulated-logging"},
                    {"command", "mcp_every_toggle-simulated-logging"},
                    {"tool", "mcp"}}));
  }
  // Every request's answer came as server-sent events.
  ASSERT_FALSE(client.seen.empty());
  for (const auto& [method, type] : client.seen) {
    if (!method.starts_with("notifications/")) {
      EXPECT_TRUE(type.starts_with("text/event-stream")) << method << " " << type;
    }
  }

  // A server that restarts has forgotten the run's session: a call then fails as text for
  // the model, and counts as one that may have reached the server.
  MCPTools tools;
  std::vector<std::string> defs;
  loadMCP(base::Background(), &client, withServers(ojson::array({{{"name", "every"}, {"url", url}}})), tools, defs);
  ASSERT_TRUE(tools.count("mcp_every_echo"));
  (void)proc->Kill();
  // The old process has to be gone before the next one starts, or the port would still be taken.
  proc->WaitOutput([](std::string_view) {}, base::kSecond);
  // The port must be the same, as the proxy's target was fixed when it was made.
  proc = startEverything(port);
  ASSERT_TRUE(proc);
  state st;
  // The tool still holds the session opened with the old process, whose ID the new one does not
  // know. The call is not retried with a new session.
  auto out = mcpCall(base::Background(), {.mcp = &client}, st, tools.at("mcp_every_echo"),
                     {.id = "c", .function = {"mcp_every_echo", R"({"message":"again"})"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->result.Output, "the MCP server answered HTTP 400");
  // -1 and not 1, because the exchange failed and no tool reported an error.
  EXPECT_EQ(out->result.ExitCode, -1);
  EXPECT_TRUE(out->called);

  (void)front.Shutdown(base::kSecond * 5);
  (void)proc->Kill();
  proc->WaitOutput([](std::string_view) {}, base::kSecond);
}

}  // namespace
}  // namespace agent
