// The bounded body readers behind every model route: a body nested past the limit is
// refused before anything copies, writes or walks it, on the client's own routes and on
// the Ollama port alike, and the client keeps answering; a body at the limit goes through.
#include "client/api/reply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/api/api_rig_test.h"
#include "client/api/ollama_port.h"

namespace client {
namespace {

using testing::apiReply;
using testing::apiRig;

// `body` with the value `@` replaced by arrays nested so that the whole body nests
// `depth` levels deep.
std::string nestedTo(const std::string& body, int depth) {
  // The body must contain the marker, and its first one is replaced. The depth must be no less
  // than the levels already open there, because a negative inner would become a huge size_t.
  const size_t at = body.find('@');
  int outer = 0;
  // Counts the brackets still open at the marker; a closed message before it adds one and takes it
  // off again. In the plain chat body three are open, so a depth of 50000 puts in 49997 arrays.
  // Brackets within strings count too, so the test bodies have none there.
  for (char c : body.substr(0, at)) outer += c == '[' || c == '{' ? 1 : c == ']' || c == '}' ? -1 : 0;
  const int inner = depth - outer;
  return body.substr(0, at) + std::string(size_t(inner), '[') + std::string(size_t(inner), ']') + body.substr(at + 1);
}

TEST(BodyReaders, DeepNestingIsRefusedOnEveryModelRoute) {
  apiRig rig(LLAMA_STANDIN);
  rig.signIn();
  // The cases that send brief as their model need this preset in place.
  ASSERT_TRUE(rig.presets->Set({.Name = "brief", .Base = "stand-in-model", .System = "Be brief."}));
  // The Ollama port asks no token and reaches the same routes.
  OllamaPort port(*rig.store, *rig.router, *rig.presets, "0.4.31");
  // Port 0 lets the system pick a free port, so the real number is read from port.port() after
  // sync has run.
  port.ListenAddr = "127.0.0.1:0";
  {
    // This server lives only to the end of the block. Its port was free a moment ago and is given
    // up again, which leaves ProbeAddr pointing at an address where no Ollama answers.
    base::http::Server closed([](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); });
    ASSERT_TRUE(closed.Listen("127.0.0.1:0"));
    port.ProbeAddr = "127.0.0.1:" + std::to_string(closed.port());
  }
  // Empty results from both lookups keep an Ollama installed on the test machine from changing
  // what sync does.
  port.InstallPaths = [] { return std::vector<std::string>{}; };
  port.LookPath = [] { return std::string(); };
  // The setting is switched on before sync, whose empty return value is taken as success.
  ASSERT_TRUE(rig.store->Update([](Config& c) { c.OllamaPort = true; }));
  ASSERT_EQ(port.sync(base::Background()), "");
  const std::string portURL = "http://127.0.0.1:" + std::to_string(port.port());

  auto send = [&](bool onPort, const std::string& method, const std::string& path, std::string body) {
    if (!onPort) return rig.call(method, path, std::move(body));
    base::http::ClientRequest req;
    req.method = method;
    req.url = portURL + path;
    req.body = std::move(body);
    auto resp = rig.client.Do(base::Background(), req);
    if (!resp) {
      // A transport failure is recorded and yields an empty reply, so the remaining cases still
      // run.
      ADD_FAILURE() << resp.error().message();
      return apiReply{};
    }
    return apiReply{resp->status(), resp->header(), resp->ReadAll(1 << 24).value_or("")};
  };

  struct Case {
    std::string name, path, body;
    bool onPort = false;
  };
  const std::string user = R"({"role":"user","content":"hi"})";
  // The marker sits in different fields, such as content, prompt, stop, tools and input_schema, so
  // that the refusal is shown not to depend on where the nesting is. The cases with onPort set
  // repeat some routes through the Ollama port.
  for (const Case& c : std::vector<Case>{
           {"chat with a preset", "/v1/chat/completions", R"({"model":"brief","messages":[{"role":"user","content":@}]})"},
           {"chat", "/v1/chat/completions", R"({"model":"stand-in-model","messages":[{"role":"user","content":@}]})"},
           {"completions", "/v1/completions", R"({"model":"stand-in-model","prompt":@})"},
           {"ollama chat content", "/api/chat", R"({"model":"stand-in-model","messages":[{"role":"user","content":@}]})"},
           {"ollama chat stop", "/api/chat", R"({"model":"stand-in-model","messages":[)" + user + R"(],"options":{"stop":@}})"},
           {"ollama chat tools", "/api/chat", R"({"model":"stand-in-model","messages":[)" + user + R"(],"tools":@})"},
           {"messages tool schema", "/v1/messages",
            R"({"model":"stand-in-model","max_tokens":8,"messages":[)" + user + R"(],"tools":[{"name":"t","input_schema":@}]})"},
           {"count tokens", "/v1/messages/count_tokens", R"({"model":"stand-in-model","messages":@})"},
           {"responses", "/v1/responses", R"({"model":"stand-in-model","input":@})"},
           {"ollama embed", "/api/embed", R"({"model":"stand-in-model","input":@})"},
           {"port: ollama chat", "/api/chat", R"({"model":"stand-in-model","messages":[{"role":"user","content":@}]})", true},
           {"port: ollama embed", "/api/embed", R"({"model":"stand-in-model","input":@})", true},
           {"port: chat with a preset", "/v1/chat/completions", R"({"model":"brief","messages":[{"role":"user","content":@}]})",
            true},
       }) {
    // About 100 KB of brackets.
    apiReply deep = send(c.onPort, "POST", c.path, nestedTo(c.body, 50000));
    EXPECT_EQ(deep.status, 400) << c.name << ": " << deep.body;
    EXPECT_NE(deep.body.find("unreadable request"), std::string::npos) << c.name << ": " << deep.body;
    // A second request to the same listener shows that the deep body did not bring the process
    // down.
    EXPECT_EQ(send(c.onPort, "GET", "/api/version", "").status, 200) << c.name << ": still answering";

    // The other side of the boundary: exactly kLooseDepth levels must pass the reader. Nested
    // arrays are no meaningful content, so a later error is accepted; the test only asks for some
    // answer that is not the reader's refusal.
    apiReply atLimit = send(c.onPort, "POST", c.path, nestedTo(c.body, base::json::kLooseDepth));
    EXPECT_NE(atLimit.status, 0) << c.name;
    EXPECT_EQ(atLimit.body.find("unreadable request"), std::string::npos) << c.name << ": " << atLimit.body;
  }
}

}  // namespace
}  // namespace client
