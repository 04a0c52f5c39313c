// Test support for the hive's workspace operations: an agent in a real data folder whose
// journal the test writes as a run would, starting from a snapshot of its live workspace.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent/cell/disk.h"
#include "agent/store/journal.h"
#include "agent/task/journal_records.h"
#include "base/fs.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_rig_test.h"
#include "client/agents/hive_run.h"

namespace client::hiverig {

// A hive error's code, or the text of a plain error.
inline std::string codeOf(const base::Error& e) {
  auto h = AsHiveError(e);
  return h ? h->Code : "<plain: " + e.message() + ">";
}

struct AgentRig {
  explicit AgentRig(Hive& h, const std::string& task = "t") : h(h) {
    auto a = HiveNew(*h.store, {.Task = task, .Unsafe = true});
    EXPECT_TRUE(a) << a.error().message();
    id = a->ID;
  }
  std::string file(const std::string& name) const { return h.agentFile(id, name); }
  void write(const std::string& rel, const std::string& data) const {
    const std::string path = file("workspace/" + rel);
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(base::fs::WriteAtomic(path, data));
  }
  agent::Journal journal() const {
    auto sess = hiveOpen(ctx(), *h.store, id);
    EXPECT_TRUE(sess) << sess.error().message();
    return std::move(*sess->journal);
  }
  // The live workspace sealed into the store, as a run's snapshot.
  std::string snapshot() const {
    auto sess = hiveOpen(ctx(), *h.store, id);
    EXPECT_TRUE(sess);
    auto disk = agent::NewDisk(sess->store, sess->keys, file("workspace"));
    EXPECT_TRUE(disk);
    auto snap = (*disk)->Snapshot(ctx());
    EXPECT_TRUE(snap) << snap.error().message();
    return *snap;
  }
  // What a run's start writes: a claim and the start entry with the workspace's snapshot.
  void started() const { startedWith(snapshot()); }
  void startedWith(const std::string& snap) const {
    agent::Journal j = journal();
    ASSERT_TRUE(j.append(ctx(), "claim", agent::claimBody{"this-test"}.toJSON()));
    agent::Manifest m;
    m.name = id;
    m.task = "t";
    ASSERT_TRUE(j.append(ctx(), "start", agent::startBody{m, snap}.toJSON()));
  }
  std::vector<std::string> kinds() const {
    auto rec = journal().Recover(ctx());
    EXPECT_TRUE(rec);
    std::vector<std::string> out;
    for (const auto& e : rec->entries) out.push_back(e.Kind);
    return out;
  }

  Hive& h;
  std::string id;
};

}  // namespace client::hiverig
