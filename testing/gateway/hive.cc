/*
 * Plays a task service with a single host, which opens what an owner seals to it and seals status
 * and result back to the owner's reply key; beside it stand a small agent store and an inbox of
 * briefings and approvals. A posted task is opened and checked in full before it joins the list.
 * After that nothing runs in the background: each look at a task reports its state and then moves
 * it on. Control routes preset or change tasks, fill the inbox and read the records back. The
 * routes share one State behind one mutex.
 */
#include "testing/gateway/hive.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/catalog/catalog.h"
#include "agent/hive/bundle.h"
#include "agent/hive/progress.h"
#include "agent/hive/protocol.h"
#include "agent/seal/seal.h"
#include "agent/store/keyring.h"
#include "agent/task/child_task.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "testing/gateway/reply.h"

namespace standin::gateway {

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

// The hosts route offers this name with the host's public key, and a posted task must carry its
// task key under the same name in "keys".
constexpr std::string_view kHostID = "standin-host-1";

bool taskID(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A byte field of a request: standard Base64 with padding, as the hive's records carry them.
std::optional<std::string> bytesField(const json& doc, const char* key) {
  // A missing field, a value that is no string and bad Base64 all give nullopt, so a caller can
  // report only that the field is unusable.
  if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  auto raw = base::Base64Decode(doc[key].get<std::string>());
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

// A task as opened from its bundle, with what the test and the owner did to it. `state` moves by
// itself only from "queued" to "running" to "done"; with another value the task stays put until a
// control request, a decision or a cancel changes it.
struct hiveTask {
  std::string id, agent, tier, reply, created;
  std::string replyKey;  // the owner's public point
  agent::Manifest manifest;
  json files = json::array();  // the bundle's input files, {"name","data"} as they came
  std::string state = "queued";
  bool hold = false;              // the test holds the task where it is
  std::string reason, recommended;  // of a blocked task
  std::string decision;             // the owner's last decision
  std::vector<agent::TaskFile> results;  // more files of the result
};

// A route that needs the account key, as every task and inbox route of the gateway does.
template <typename F>
auto keyed(F answer) {
  // Any key will do, and the routes below do not look at whose it is: tasks and inbox are shared
  // by all callers.
  return [answer](ResponseWriter& w, Request& r) {
    if (bearer(r).empty()) return fail(w, 401, "missing api key");
    answer(w, r);
  };
}

// A test's setting of one task: its state, a hold, why it is blocked, more result files.
void steer(hiveTask& t, const json& doc) {
  // Only the fields present change, so a test can set a hold without touching the state. Files are
  // added to those from earlier settings, and one whose data is not Base64 is left out without an
  // error.
  if (doc.contains("state")) t.state = doc.value("state", "");
  if (doc.contains("hold")) t.hold = doc.value("hold", false);
  if (doc.contains("reason")) t.reason = doc.value("reason", "");
  if (doc.contains("recommended")) t.recommended = doc.value("recommended", "");
  for (const auto& f : doc.value("files", json::array())) {
    auto data = base::Base64Decode(f.value("data", ""));
    if (data) t.results.push_back({f.value("name", ""), *data});
  }
}

}  // namespace

struct hiveDesk::State {
  std::mutex mu;
  // Used up by the first task accepted after it was set, then null again.
  json next;  // the setting for the next task that comes, when a test gave one
  // Made once in the constructor and not changed afterwards, so the routes use it without the
  // lock.
  std::optional<agent::SealKey> host;
  std::vector<hiveTask> tasks;  // in the order they came
  json briefings = json::array(), approvals = json::array();
  std::map<std::string, bool> read;        // briefing ID -> read
  std::map<std::string, json> resolved;    // approval ID -> the body it was resolved with

  // The caller must hold `mu` for as long as it uses the pointer: a task pushed meanwhile can move
  // the vector's elements and leave it dangling.
  hiveTask* find(const std::string& id) {
    for (auto& t : tasks) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
};

hiveDesk::hiveDesk() : s_(std::make_shared<State>()) {
  auto key = agent::NewSealKey();
  if (key) s_->host = std::move(*key);
}

void hiveDesk::Install(base::http::Mux& mux) {
  auto s = s_;
  // The store needs no account: anyone may browse it.
  mux.Handle("GET /v1/agents", [](ResponseWriter& w, Request&) {
    agent::StartCatalog();  // once, when first asked: most users of the stand-in never are
    const auto& c = agent::BuiltInCatalog();
    json out = c.ToJSON();
    for (auto& a : out["agents"]) a.erase("prompt");  // the platform keeps its prompts to itself
    reply(w, 200, out);
  });
  mux.Handle("GET /v1/agents/{id}", [](ResponseWriter& w, Request& r) {
    agent::StartCatalog();
    for (const auto& a : agent::BuiltInCatalog().agents) {
      if (a.id == r.PathValue("id")) return reply(w, 200, json(a.ToJSON()));
    }
    fail(w, 404, "no such agent");
  });
  mux.Handle("GET /hive/v1/agents/stats", [s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    json agents = json::object();
    for (const auto& t : s->tasks) {
      // Tasks posted without an agent are counted together under this name.
      const std::string id = t.agent.empty() ? "general" : t.agent;
      json& a = agents[id];
      // Indexing adds a null entry for an agent seen for the first time, which must become an
      // object before its counts are read.
      if (!a.is_object()) a = json{{"tasks", 0}, {"done", 0}};
      a["tasks"] = a["tasks"].get<int>() + 1;
      a["done"] = a["done"].get<int>() + (t.state == "done" ? 1 : 0);
    }
    // Counts the store shows before anyone here has run a task.
    for (const auto& [id, n] : {std::pair{"summarize", 1280}, std::pair{"receipt-totals", 642}}) {
      // Added on top of the real counts: with two summarize tasks here, one of them done, the
      // store shows 1282 tasks and 1278 done.
      json& a = agents[id];
      if (!a.is_object()) a = json{{"tasks", 0}, {"done", 0}};
      a["tasks"] = a["tasks"].get<int>() + n;
      a["done"] = a["done"].get<int>() + n - 3;
    }
    // 1922 is the sum of the two counts above, 1280 + 642, and must change with them.
    reply(w, 200, json{{"agents", agents}, {"tasks", s->tasks.size() + 1922}, {"hosts", 1}});
  });
  mux.Handle("GET /hive/v1/agents/showcase", [](ResponseWriter& w, Request&) {
    reply(w, 200, json{{"showcase", json::array({
                                        {{"agent", "summarize"}, {"title", "三十页年报，一页要点"}, {"text", "营收增长 12%，现金流转正；风险集中在海外应收。"}},
                                        {{"agent", "receipt-totals"}, {"title", "一个月的发票，一张汇总表"}, {"text", "共 46 张，合计 18,230.50 元，按类别分好。"}},
                                    })}});
  });
  mux.Handle("GET /hive/v1/hosts", keyed([s](ResponseWriter& w, Request& r) {
    const std::string tier = r.query().Get("tier");
    // The class repeats the tier asked for, so a client finds a fitting host whatever tier it
    // wants.
    reply(w, 200, json{{"hosts", json::array({{{"id", kHostID}, {"public", s->host->PublicB64()},
                                               {"class", tier.empty() ? "trusted" : tier}, {"free", true}}})}});
  }));
  mux.Handle("GET /hive/v1/status", keyed([s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    int queued = 0, running = 0;
    for (const auto& t : s->tasks) queued += t.state == "queued", running += t.state == "running";
    reply(w, 200, json{{"hosts", 1}, {"free", 1}, {"queued", queued}, {"running", running}});
  }));
  mux.Handle("GET /hive/v1/quota", keyed([s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    // The count covers the tasks taken since the start. The limit is only shown: a task past the
    // fiftieth is still accepted.
    reply(w, 200, json{{"tasks_today", s->tasks.size()}, {"limit", 50}, {"credits", 20}});
  }));

  mux.Handle("POST /hive/v1/tasks", keyed([s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(8 << 20).value_or(""));
    if (!doc.is_object()) return fail(w, 400, "the body must be a JSON object");
    hiveTask t;
    t.id = doc.value("id", "");
    // Checked first, because the ID goes into the associated data of the seals and the name of the
    // keyring below.
    if (!taskID(t.id)) return fail(w, 400, "the task ID must be 24 lower-case hex digits");
    auto bundle = bytesField(doc, "bundle");
    if (!bundle) return fail(w, 400, "bundle: not base64");
    if (!doc.contains("keys") || !doc["keys"].is_object() || !doc["keys"].contains(kHostID)) {
      return fail(w, 400, "keys: nothing sealed to " + std::string(kHostID));
    }
    auto sealedKey = bytesField(doc["keys"], std::string(kHostID).c_str());
    if (!sealedKey) return fail(w, 400, "keys: not base64");
    // The associated data ties the sealed key to this task ID and to its use as "key", so a key
    // sealed for another task does not open here.
    auto keyText = s->host->Open(*sealedKey, agent::SealAAD(t.id, "key"));
    if (!keyText) return fail(w, 400, "task key: " + keyText.error().message());
    agent::TaskKey key;
    if (auto ok = base::json::Decode(*keyText, key); !ok) return fail(w, 400, "task key: " + ok.error().message());
    auto master = key.master();
    if (!master) return fail(w, 400, master.error().message());
    // The bundle opens in steps: the host's key gives the task key, its master secret gives a
    // keyring named after the task, and the keyring opens the bundle. A failure at any step
    // answers 400 and leaves no task behind.
    auto ring = agent::NewKeyring(*master, agent::HiveAgentName(t.id));
    if (!ring) return fail(w, 400, ring.error().message());
    auto opened = agent::openBundle(**ring, t.id, *bundle);
    if (!opened) return fail(w, 400, "bundle: " + opened.error().message());
    t.reply = doc.value("reply", "");
    // Parsed now because status and result are sealed to it later; a bad key thus fails the post,
    // not a later look.
    auto replyKey = agent::ParseSealPublic(t.reply);
    if (!replyKey) return fail(w, 400, "reply: " + replyKey.error().message());
    t.replyKey = *replyKey;
    t.manifest = opened->manifest;
    // Kept as Base64 because a file may hold bytes that a JSON string cannot carry.
    for (const auto& f : opened->Files) t.files.push_back(json{{"name", f.Name}, {"data", base::Base64Encode(f.Data)}});
    t.agent = doc.value("agent", "");
    t.tier = doc.value("tier", "");
    t.created = base::Time::FromSystem(std::chrono::system_clock::now()).RFC3339();
    // Taken only after the opening work, which needs no shared state that changes. The search and
    // the push share one hold, so two posts with the same ID cannot both get in.
    std::lock_guard lock(s->mu);
    if (s->find(t.id)) return fail(w, 409, "a task with this ID exists");
    // Comes after the duplicate check, so a refused post leaves the preset for the next task.
    if (s->next.is_object()) steer(t, s->next), s->next = nullptr;
    s->tasks.push_back(std::move(t));
    // The ID is read from the list, since `t` has been moved from.
    reply(w, 201, json{{"id", s->tasks.back().id}, {"state", "queued"}});
  }));
  mux.Handle("GET /hive/v1/tasks/{id}", keyed([s](ResponseWriter& w, Request& r) {
    std::lock_guard lock(s->mu);
    hiveTask* t = s->find(r.PathValue("id"));
    if (!t) return fail(w, 404, "no such task");
    // Holds the state before the step below: successive looks at a new task show queued, running,
    // done.
    json out{{"id", t->id}, {"state", t->state}, {"agent", t->agent}, {"created", t->created}, {"expired", false}};
    agent::TaskProgress p;
    p.State = t->state;
    if (t->state == "running") {
      p.Steps = 1, p.Tokens = 180, p.Note = "正在阅读任务";
    } else if (t->state == "blocked") {
      p.Steps = 1, p.Tokens = 180, p.Reason = t->reason, p.Recommended = t->recommended;
    } else if (t->state == "done") {
      p.Steps = 2, p.Tokens = 420;
      agent::TaskResult res;
      res.State = "done";
      // Repeats the task's text from the opened manifest, so the owner can tell that the host
      // could read the bundle.
      res.Text = "已完成：" + t->manifest.task;
      res.Files.push_back({"output/result.md", "# 结果\n\n" + t->manifest.task + "\n"});
      // Files set by the test follow the fixed one.
      res.Files.insert(res.Files.end(), t->results.begin(), t->results.end());
      res.Steps = 2, res.Tokens = 420;
      // Sealed as "result", while the progress below is sealed as "status", so neither opens in
      // place of the other.
      auto sealed = agent::Seal(t->replyKey, base::json::Canonical(res.toJSON()), agent::SealAAD(t->id, "result"));
      if (sealed) out["result"] = base::Base64Encode(*sealed);
    }
    // A queued or cancelled task carries no sealed status; its state stands only in the plain
    // field.
    if (t->state != "queued" && t->state != "cancelled") {
      auto sealed = agent::Seal(t->replyKey, base::json::Canonical(p.ToJSON()), agent::SealAAD(t->id, "status"));
      if (sealed) out["status"] = base::Base64Encode(*sealed);
    }
    // The host moves on by one step each time the owner looks, unless it waits for the
    // owner's decision or the test holds it.
    if (t->hold) {
    } else if (t->state == "queued") {
      // A blocked or cancelled task matches neither branch and stays as it is, however often the
      // owner looks.
      t->state = "running";
    } else if (t->state == "running") {
      t->state = "done";
    }
    reply(w, 200, out);
  }));
  mux.Handle("POST /hive/v1/tasks/{id}/decision", keyed([s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    // A body that is no JSON object counts as an empty decision and is refused below.
    const std::string decision = doc.is_object() ? doc.value("decision", "") : "";
    if (decision != "rerun" && decision != "skip") return fail(w, 400, "decision: want \"rerun\" or \"skip\"");
    std::lock_guard lock(s->mu);
    hiveTask* t = s->find(r.PathValue("id"));
    if (!t) return fail(w, 404, "no such task");
    if (t->state != "blocked") return fail(w, 409, "the task waits for no decision");
    t->decision = decision;
    // Either decision sets the task running and ends a test's hold; otherwise it would not move
    // on. The next look shows running, the one after it done. Which decision it was is only kept
    // for the test to read.
    t->state = "running", t->hold = false;
    reply(w, 200, json{{"id", t->id}, {"state", t->state}});
  }));
  mux.Handle("POST /hive/v1/tasks/{id}/cancel", keyed([s](ResponseWriter& w, Request& r) {
    std::lock_guard lock(s->mu);
    hiveTask* t = s->find(r.PathValue("id"));
    if (!t) return fail(w, 404, "no such task");
    // A finished task stays done, so the answer gives the state that really holds, not always
    // "cancelled".
    if (t->state != "done") t->state = "cancelled";
    reply(w, 200, json{{"id", t->id}, {"state", t->state}});
  }));

  mux.Handle("GET /hive/v1/briefings", keyed([s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    json out = json::array();
    for (const auto& b : s->briefings) {
      // The lookup adds a missing briefing to `read` as false, so the inbox control also shows
      // those that were listed but not yet read.
      if (!s->read[b.value("id", "")]) out.push_back(b);
    }
    reply(w, 200, json{{"briefings", out}});
  }));
  mux.Handle("POST /hive/v1/briefings/{id}/read", keyed([s](ResponseWriter& w, Request& r) {
    std::lock_guard lock(s->mu);
    for (const auto& b : s->briefings) {
      if (b.value("id", "") == r.PathValue("id")) {
        s->read[r.PathValue("id")] = true;
        return reply(w, 200, json{{"ok", true}});
      }
    }
    fail(w, 404, "no such briefing");
  }));
  mux.Handle("GET /hive/v1/approvals", keyed([s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    json out = json::array();
    for (const auto& a : s->approvals) {
      // Unlike the briefings, this test adds no entry, so `resolved` holds only approvals that
      // were answered.
      if (!s->resolved.contains(a.value("id", ""))) out.push_back(a);
    }
    reply(w, 200, json{{"approvals", out}});
  }));
  mux.Handle("POST /hive/v1/approvals/{id}/resolve", keyed([s](ResponseWriter& w, Request& r) {
    auto body = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    std::lock_guard lock(s->mu);
    for (const auto& a : s->approvals) {
      if (a.value("id", "") == r.PathValue("id")) {
        // The body is kept as parsed, with no check of its content; resolving the same approval
        // again replaces it.
        s->resolved[r.PathValue("id")] = body;
        return reply(w, 200, json{{"ok", true}});
      }
    }
    fail(w, 404, "no such approval");
  }));

  mux.Handle("POST /standin/hive/inbox", [s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object()) return fail(w, 400, "want {\"briefings\":[...],\"approvals\":[...]}");
    std::lock_guard lock(s->mu);
    // A new list drops the old marks, so a briefing that reuses an ID is unread again. A list that
    // is not given keeps its entries and marks.
    if (doc.contains("briefings") && doc["briefings"].is_array()) s->briefings = doc["briefings"], s->read.clear();
    if (doc.contains("approvals") && doc["approvals"].is_array()) s->approvals = doc["approvals"], s->resolved.clear();
    reply(w, 200, json{{"ok", true}});
  });
  mux.Handle("GET /standin/hive/inbox", [s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    json read = json::object(), resolved = json::object();
    for (const auto& [id, on] : s->read) read[id] = on;
    for (const auto& [id, body] : s->resolved) resolved[id] = body;
    reply(w, 200, json{{"briefings", s->briefings}, {"approvals", s->approvals}, {"read", read}, {"resolved", resolved}});
  });
  mux.Handle("POST /standin/hive/task", [s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(8 << 20).value_or(""));
    if (!doc.is_object()) return fail(w, 400, "want {\"id\",\"state\",\"hold\",...}");
    std::lock_guard lock(s->mu);
    // Without an ID the setting waits for the next task posted, and replaces an earlier one not
    // yet used.
    if (doc.value("id", "").empty()) {
      s->next = doc;
      return reply(w, 200, json{{"ok", true}});
    }
    hiveTask* t = s->find(doc.value("id", ""));
    if (!t) return fail(w, 404, "no such task");
    steer(*t, doc);
    reply(w, 200, json{{"ok", true}});
  });
  mux.Handle("GET /standin/hive/tasks", [s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    json out = json::array();
    for (const auto& t : s->tasks) {
      // The name, task, system, model and steps come from the opened manifest, so a test can
      // compare them with what the client sealed.
      out.push_back(json{{"id", t.id}, {"agent", t.agent}, {"tier", t.tier}, {"reply", t.reply},
                         {"name", t.manifest.name}, {"task", t.manifest.task}, {"system", t.manifest.system},
                         {"model", t.manifest.model}, {"max_steps", t.manifest.max_steps}, {"files", t.files},
                         {"state", t.state}, {"decision", t.decision}});
    }
    reply(w, 200, json{{"tasks", out}});
  });
}

}  // namespace standin::gateway
