// Test support: one agent task on real ground. The journal and the workspace snapshots
// live in a folder store in a temporary folder, commands run in a process cell on a real
// workspace folder, and the chat model is the gateway stand-in, which answers the loop's
// requests from a script in order and records what it was sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cell/process_cell.h"
#include "agent/loop/runner.h"
#include "agent/store/file_store.h"
#include "agent/store/keyring.h"
#include "agent/tools/model_rig_test.h"
#include "base/fs.h"
#include "base/json.h"

namespace agent::looprig {

using rig::json;

inline const base::Context kCtx = base::Background();

// A tool call as the model writes it.
inline json call(const std::string& id, const std::string& name, const json& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}
// An answer asking for tool calls, and one that says something and ends the task.
inline json ask(const std::vector<json>& calls, int total = 10) {
  return rig::answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}, "tool_calls", total);
}
inline json say(const std::string& text, int total = 10) {
  return rig::answer({{"role", "assistant"}, {"content", text}}, "stop", total);
}

// The saved form of a state, the field-by-field picture the tests compare.
inline std::string picture(const state& st) { return base::json::Canonical(st.saved()); }

struct Task {
  explicit Task(bool network = false) {
    auto st = NewFileStore(dir.Path("store"));
    EXPECT_TRUE(st) << st.error().message();
    store = *st;
    auto k = NewKeyring(std::string(32, '\x05'), "hive-t1");
    EXPECT_TRUE(k) << k.error().message();
    keys = *k;
    workspace = dir.Path("work");
    cell = std::make_shared<ProcessCell>(workspace, network);
    manifest = {.name = "t", .model = "m1", .task = "say hi"};
    fresh();
  }

  // A new executor on the same store: a fresh journal value, disk and runner, as a
  // restarted process has them. The runner keeps the manifest, cell and model.
  Runner& fresh() {
    auto j = OpenJournal(base::Background(), store, keys, "hive-t1");
    EXPECT_TRUE(j) << j.error().message();
    journal.emplace(std::move(*j));
    auto d = NewDisk(store, keys, workspace);
    EXPECT_TRUE(d) << d.error().message();
    runner = Runner();
    runner.Journal = &*journal;
    runner.Disk = std::move(*d);
    runner.Cell = cell;
    runner.Model = std::shared_ptr<Model>(&model.model, [](Model*) {});
    runner.Manifest = manifest;
    runner.Holder = "host-a";
    return runner;
  }

  // At every hook point of the runner's next run, its state must be what replaying the
  // journal gives; the points reached are kept in `points`.
  void checkReplayAtEveryPoint() {
    runner.Hook = [this](std::string_view point) -> base::Result<void> {
      if (const state* live = runner.current()) {
        EXPECT_EQ(picture(*live), picture(replayed().st)) << "at " << point;
      }
      points.emplace_back(point);
      return {};
    };
  }

  // What replaying the journal from the store gives now.
  Recovery replayed() const {
    auto j = OpenJournal(base::Background(), store, keys, "hive-t1");
    EXPECT_TRUE(j) << j.error().message();
    auto r = recoverState(base::Background(), *j);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : Recovery{};
  }
  // With TEMBRA_REPLAY_CORPUS set, each task leaves its journal there as seeds of the
  // replay fuzzer: its entries, and the state they replay to.
  ~Task() {
    const char* corpus = std::getenv("TEMBRA_REPLAY_CORPUS");
    if (!corpus || !journal) return;
    Recovery r = replayed();
    std::string entries;
    for (const auto& e : r.entries) entries += e.Kind + "\n" + e.Body.bytes() + std::string(1, '\0');
    const std::string name = std::string(corpus) + "/" + std::to_string(journal->Seq()) + "-" +
                             agent::BlobID(entries).substr(0, 12);
    (void)base::fs::WriteAtomic(name + ".entries", entries);
    (void)base::fs::WriteAtomic(name + ".state", "S" + picture(r.st));
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : replayed().entries) out.push_back(e.Kind);
    return out;
  }
  std::string file(const std::string& name) const {
    return base::fs::ReadFile(workspace + "/" + name).value_or("<missing>");
  }

  base::fs::TempDir dir;
  rig::Standin model;
  std::shared_ptr<FileStore> store;
  std::shared_ptr<const Keyring> keys;
  std::string workspace;
  std::shared_ptr<ProcessCell> cell;
  Manifest manifest;
  std::optional<Journal> journal;
  Runner runner;
  std::vector<std::string> points;  // filled by checkReplayAtEveryPoint
};

}  // namespace agent::looprig
