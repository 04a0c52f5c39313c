// Test support for the hive: a data folder signed in to the gateway stand-in on
// 127.0.0.1, whose chat answers the tests script, and executors started from the built
// core, whose exits the tests wait for.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "client/agents/hive_agent.h"
#include "client/settings/store.h"
#include "testing/gateway/gateway.h"

namespace client::hiverig {

using nlohmann::json;

inline const base::Context& ctx() {
  static const base::Context c = base::Background();
  return c;
}

inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

inline json call(const std::string& id, const std::string& name, const json& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}
inline json answer(const json& message, const std::string& finish) {
  return {{"choices", {{{"message", message}, {"finish_reason", finish}}}},
          {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
}
// A step that runs one shell command, and one that ends the task with a text.
inline json shell(const std::string& command) {
  return answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", {call("c1", "shell", {{"command", command}})}}},
                "tool_calls");
}
inline json say(const std::string& text) { return answer({{"role", "assistant"}, {"content", text}}, "stop"); }

// PATH holds only a folder of the test's own for the run of one value: with "runsc"
// in it (the stand-in) or without.
class PathWith {
 public:
  explicit PathWith(bool runsc) {
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string bin = dir_.Path("bin");
    EXPECT_TRUE(base::fs::MkdirAll(bin));
#ifdef RUNSC_STANDIN
    if (runsc) {
      EXPECT_EQ(::symlink(RUNSC_STANDIN, base::fs::Join(bin, "runsc").c_str()), 0);
    }
#endif
    ::setenv("PATH", bin.c_str(), 1);  // the system may have a runsc of its own
  }
  ~PathWith() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  base::fs::TempDir dir_;
  std::string old_;
};

struct Hive {
  Hive() : srv(gateway.handler()) {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(srv.port());
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("api.key"), "sk-test\n"));
    store = std::move(*OpenStore(dir.path(), url));
    EXPECT_TRUE(store->Update([&](Config& c) { c.Gateway = url; }));
#ifdef CORE_PATH
    // Executors are the built core, as the running client starts its own program.
    startExecutor() = [this](const std::string& dataDir, const std::string& id) {
      auto done = std::make_shared<std::promise<base::proc::ExitStatus>>();
      {
        std::lock_guard lock(mu);
        exits[id] = done->get_future().share();
      }
      return spawnExecutor(dataDir, id, CORE_PATH, [done](base::proc::ExitStatus st) { done->set_value(st); });
    };
#endif
  }
  ~Hive() {
    for (auto& [id, f] : exits) f.wait();
    startExecutor() = [](const std::string& dataDir, const std::string& id) { return spawnExecutor(dataDir, id); };
    (void)srv.Shutdown(base::kSecond);
  }

  // The chat answers, in order, to the next chat requests.
  void script(const std::vector<json>& answers) {
    base::http::Client http;
    for (const auto& a : answers) {
      json sc = {{"path", "/v1/chat/completions"}, {"status", 200}, {"body", a.dump()}, {"count", 1}};
      auto r = http.Post(base::Background(), url + "/standin/script", "application/json", sc.dump());
      ASSERT_TRUE(r && r->status() == 200);
    }
  }
  // How the executor of `id` last ended.
  base::proc::ExitStatus waitExit(const std::string& id) {
    std::shared_future<base::proc::ExitStatus> f;
    {
      std::lock_guard lock(mu);
      f = exits.at(id);
    }
    return f.get();
  }
  std::string agentFile(const std::string& id, const std::string& name) const {
    return base::fs::Join(hiveAgentDir(dir.path(), id), name);
  }
  std::string read(const std::string& path) const { return base::fs::ReadFile(path).value_or("<missing>"); }

  base::fs::TempDir dir;
  standin::gateway::Gateway gateway;
  base::http::Server srv;
  std::string url;
  std::unique_ptr<Store> store;
  std::mutex mu;
  std::map<std::string, std::shared_future<base::proc::ExitStatus>> exits;
};

}  // namespace client::hiverig
