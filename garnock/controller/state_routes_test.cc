// The key, state and replica routes, called in-process on a controller without TLS.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/json.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

// Goes through Handler() instead of calling the route method, so the path pattern and
// PathValue("id") are tested along with the answer.
base::http::ResponseRecorder get(Controller& c, const std::string& target) {
  auto req = base::http::NewRequest("GET", target);
  base::http::ResponseRecorder w(req.get());
  c.Handler()(w, *req);
  return w;
}

// The map holds the raw 32 bytes and the route answers them in hex, so each 0x01 byte becomes "01"
// and the body has 64 digits. The 404 body does end in a line feed; only the key itself is sent
// without one.
TEST(StateRoutes, NodeKeyInHex) {
  auto c = NewController({});
  const std::string id(32, 'a');
  c->keys[id] = std::string(32, '\x01');
  auto w = get(*c, "/v1/nodes/" + id + "/key");
  EXPECT_EQ(w.status(), 200);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  EXPECT_EQ(w.body(), hex) << "64 hex digits, no line feed";
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  auto missing = get(*c, "/v1/nodes/" + std::string(32, 'b') + "/key");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "node not admitted\n");
}

TEST(StateRoutes, StateViewOfEveryNode) {
  auto c = NewController({});
  auto empty = get(*c, "/v1/state");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "{}\n");
  EXPECT_EQ(empty.sentHeader().Get("Content-Type"), "application/json");

  // n2 goes in first and is still expected last, because the view follows the map's sorted IDs. It
  // gets no assignment and no instance, and both keys must then be absent, not null.
  c->nodes["n2"].Node = "idle-box";
  c->nodes["n2"].OS = "linux";
  c->nodes["n1"].Node = "gpu-box";
  c->nodes["n1"].OS = "windows";
  c->assigned["n1"].Model = "llama-8b";
  c->assigned["n1"].File = "llama.gguf";
  c->instances["n1"].instance.Model = "llama-8b";
  c->instances["n1"].instance.Endpoint = "https://10.0.0.1:18101";
  c->instances["n1"].instance.Engine = "llama.cpp";
  c->instances["n1"].seen = c->Now();
  auto w = get(*c, "/v1/state");
  // The two inner records are encoded with their own ToJSON, so this pins the outer layout and key
  // order and stays valid when a record gains a field.
  EXPECT_EQ(w.body(),
            "{\"n1\":{\"name\":\"gpu-box\",\"os\":\"windows\",\"assignment\":" +
                base::json::Canonical(c->assigned["n1"].ToJSON()) + ",\"instance\":" +
                base::json::Canonical(c->instances["n1"].instance.ToJSON()) +
                "},\"n2\":{\"name\":\"idle-box\",\"os\":\"linux\"}}\n");
}

// Compares the whole text, so the key order role, term, last_seq is part of what is checked.
TEST(StateRoutes, ReplicaStatusIsAlwaysThePrimary) {
  auto c = NewController({});
  auto w = get(*c, "/v1/replica/status");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"role\":\"primary\",\"term\":1,\"last_seq\":0}\n");
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace garnock
