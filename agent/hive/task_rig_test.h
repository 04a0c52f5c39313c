// Test support for running hive tasks: the dispatcher and blob store stand-in, the model
// gateway stand-in with scripted chat answers, a host wired to both on a fake clock, and
// the task owner's side: sealing a task for the host, and opening what the host sent back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cell/process_cell.h"
#include "agent/hive/hive_rig_test.h"
#include "agent/hive/host.h"
#include "base/json_loose.h"
#include "agent/hive/task_run.h"
#include "agent/loop/chat_model.h"
#include "agent/loop/result.h"
#include "agent/store/http_store.h"
#include "agent/store/journal.h"
#include "base/encoding.h"
#include "testing/gateway/gateway.h"

namespace agent::hive_testing {

using nlohmann::json;

inline constexpr const char* kTaskID = "0123456789abcdef01234567";

// A tool call as the model writes it, and the chat answers that ask for calls or end.
inline json toolCall(const std::string& id, const std::string& name, const json& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}
inline json chatAnswer(const json& message, const std::string& finish) {
  return {{"choices", {{{"message", message}, {"finish_reason", finish}}}},
          {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
}
inline json ask(const std::vector<json>& calls) {
  return chatAnswer({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}, "tool_calls");
}
inline json say(const std::string& text) { return chatAnswer({{"role", "assistant"}, {"content", text}}, "stop"); }

// Waits, with a generous limit, until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct TaskRig {
  TaskRig() : gatewaySrv(gateway.handler()) {
    EXPECT_TRUE(gatewaySrv.Listen("127.0.0.1:0"));
    gatewayURL = "http://127.0.0.1:" + std::to_string(gatewaySrv.port()) + "/v1";
    hive.fill(h);
    h.Store = storeWith(kAccountKey);
    h.StoreFor = [this](std::function<std::string()> permit) {
      auto s = std::make_shared<HTTPStore>();
      s->BaseURL = hive.base;
      s->TokenFunc = std::move(permit);
      s->Client = hive.client;
      return std::shared_ptr<agent::Store>(s);
    };
    h.NewCell = [this](const std::string& ws, const std::string&) -> base::Result<std::shared_ptr<Cell>> {
      ++cells;
      return std::shared_ptr<Cell>(std::make_shared<ProcessCell>(ws, network));
    };
    h.NewModel = [](const std::string& base, const std::string& key) {
      auto m = std::make_shared<ChatModel>();
      m->BaseURL = base;
      m->Key = key;
      m->Tries = 1;  // each scripted answer is the whole outcome of a call
      return std::shared_ptr<Model>(m);
    };
    h.PlatformGateway = gatewayURL;
    master = base::HexEncode(std::string(32, '\x07'));
    key.Master = master;
    key.ModelKey = "model-key-1";
    key.ModelURL = gatewayURL;
    bundle.manifest = Manifest{.name = HiveAgentName(kTaskID), .model = "m1", .task = "do the thing"};
  }
  ~TaskRig() { (void)gatewaySrv.Shutdown(base::kSecond); }

  std::shared_ptr<HTTPStore> storeWith(std::string token) {
    auto s = std::make_shared<HTTPStore>();
    s->BaseURL = hive.base;
    s->Token = std::move(token);
    s->Client = hive.client;
    return s;
  }

  // The task as the dispatcher hands it to this host.
  HostTask task(std::string id = kTaskID) {
    TaskBundle b = bundle;
    b.manifest.name = HiveAgentName(id);
    auto raw = *base::HexDecode(master);
    auto sealed = sealBundle(raw, id, b);
    EXPECT_TRUE(sealed) << sealed.error().message();
    auto k = Seal(hive.key.Public(), base::json::Canonical(key.ToJSON()), SealAAD(id, "key"));
    EXPECT_TRUE(k);
    return HostTask{.ID = id, .Bundle = sealed.value_or(""), .Key = k.value_or(""), .Reply = owner.PublicB64()};
  }
  std::shared_ptr<const Keyring> keys(std::string id = kTaskID) {
    return *NewKeyring(*base::HexDecode(master), HiveAgentName(id));
  }

  void script(const json& answer, int status = 200, int count = 1) {
    base::http::Client http;
    json s = {{"path", "/v1/chat/completions"}, {"status", status}, {"body", answer.dump()}, {"count", count}};
    auto r = http.Post(base::Background(), gatewayURL.substr(0, gatewayURL.size() - 3) + "/standin/script",
                       "application/json", s.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  // The chat requests the gateway received, oldest first.
  std::vector<json> chats() {
    base::http::Client http;
    auto r = http.Get(base::Background(), gatewayURL.substr(0, gatewayURL.size() - 3) + "/standin/requests");
    std::vector<json> out;
    if (!r) return out;
    auto doc = base::json::ParseLoose(r->ReadAll().value_or(""));
    for (const auto& q : doc["requests"]) {
      if (q["path"] == "/v1/chat/completions") out.push_back(q);
    }
    return out;
  }

  // The recorded dispatcher requests of a task route ("beat", "result", ...).
  std::vector<standin::hive_store::Recorded> sent(std::string_view route, std::string id = kTaskID) {
    return hive.requests("/hive/v1/host/tasks/" + id + "/" + std::string(route));
  }
  json body(const standin::hive_store::Recorded& r) { return base::json::ParseLoose(r.body); }
  // A sealed field of a request body, opened with the owner's key.
  std::string open(const json& body, const std::string& field, const std::string& purpose, std::string id = kTaskID) {
    auto bytes = base::Base64Decode(body.value(field, ""));
    EXPECT_TRUE(bytes);
    auto plain = owner.Open(bytes.value_or(""), SealAAD(id, purpose));
    EXPECT_TRUE(plain) << field << ": " << (plain ? "" : plain.error().message());
    return plain.value_or("");
  }
  TaskProgress status(const json& body, std::string id = kTaskID) {
    TaskProgress p;
    EXPECT_TRUE(base::json::Decode(open(body, "status", "status", id), p));
    return p;
  }
  TaskResult result(const json& body, std::string id = kTaskID) {
    TaskResult r;
    EXPECT_TRUE(base::json::Decode(open(body, "result", "result", id), r));
    return r;
  }

  // The task's journal as its owner reads it from the store.
  Inspection inspect(std::string id = kTaskID) {
    auto j = OpenJournal(base::Background(), storeWith(kAccountKey), keys(id), HiveAgentName(id));
    EXPECT_TRUE(j);
    auto in = Inspect(base::Background(), *j);
    EXPECT_TRUE(in);
    return in ? *in : Inspection{};
  }
  std::vector<std::string> kinds(std::string id = kTaskID) {
    std::vector<std::string> out;
    for (const auto& e : inspect(id).entries) out.push_back(e.Kind);
    return out;
  }

  bool folderGone(std::string id = kTaskID) {
    struct stat st;
    return ::stat(base::fs::Join(h.WorkDir, id).c_str(), &st) != 0;
  }

  Rig hive;
  standin::gateway::Gateway gateway;
  base::http::Server gatewaySrv;
  std::string gatewayURL;
  HiveHost h;
  SealKey owner = *NewSealKey();
  std::string master;
  TaskKey key;
  TaskBundle bundle;
  bool network = false;
  int cells = 0;
};

}  // namespace agent::hive_testing
