/*
 * Reports a hive task to its dispatcher: beats while it runs, then a result, a sleep, a wait or a
 * deferral. Progress is read from the task's journal, sealed as a "status" box and posted under
 * the task's path, with the state repeated outside the seal in beats and results. During a run
 * refreshProgress writes the shared liveProgress and watchBeats sends it, so a beat doesn't wait
 * for a journal read. The final reports read the journal themselves and detach from cancellation,
 * so they still go out while the host stops.
 */
#include "agent/hive/progress.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/hive/host.h"
#include "agent/hive/task_run.h"
#include "agent/loop/result.h"
#include "agent/store/journal.h"
#include "agent/tools/activity.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_write.h"

namespace agent {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

namespace {

// Bounds one beat request. watchBeats sends from its own loop, so a stalled request holds back the
// beats after it.
constexpr base::Duration kBeatTimeout = base::kSecond * 20;

// For example, task "t1" and route "beat" give "/hive/v1/host/tasks/t1/beat".
std::string taskPath(std::string_view taskID, std::string_view route) {
  return "/hive/v1/host/tasks/" + std::string(taskID) + "/" + std::string(route);
}

// The associated data binds the box to this task and to the purpose "status", so it can't be
// opened as another task's status or as a result.
base::Result<std::string> sealStatus(const TaskProgress& p, const std::string& reply, std::string_view taskID) {
  return Seal(reply, base::json::Canonical(p.ToJSON()), SealAAD(taskID, "status"));
}

}  // namespace

// State, steps and tokens are written even when zero or empty, while the other fields may be left
// out. The keys must stay the same as in ReadJSON.
ordered_json TaskProgress::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "state", State);
  Put(o, "steps", Steps);
  Put(o, "tokens", Tokens);
  PutUnlessEmpty(o, "note", Note);
  PutUnlessEmpty(o, "output", Output);
  PutUnlessEmpty(o, "exit_code", ExitCode);
  PutUnlessEmpty(o, "has_output", HasOutput);
  PutUnlessEmpty(o, "reason", Reason);
  PutUnlessEmpty(o, "recommended", Recommended);
  PutUnlessEmpty(o, "wake_in", WakeIn);
  if (!Notices.empty()) {
    ordered_json a = ordered_json::array();
    for (const Notice& n : Notices) a.push_back(n.toJSON());
    o["notices"] = std::move(a);
  }
  return o;
}

void TaskProgress::ReadJSON(const base::json::Reader& r) {
  r.get("state", State);
  r.get("steps", Steps);
  r.get("tokens", Tokens);
  r.get("note", Note);
  r.get("output", Output);
  r.get("exit_code", ExitCode);
  r.get("has_output", HasOutput);
  r.get("reason", Reason);
  r.get("recommended", Recommended);
  r.get("wake_in", WakeIn);
  r.get("notices", Notices);
}

// Gives 64 hex characters for input of any length, two for each of the 32 digest bytes.
std::string sha256Hex(std::string_view data) { return base::HexEncode(base::crypto::SHA256(data)); }

// Hashes the contents of a result so that they can be stated outside the sealed box. File names
// play no part, and two files with equal data give two equal entries.
ResultClaim ClaimOf(const TaskResult& result) {
  ResultClaim c;
  // Empty text leaves the field empty instead of holding the hash of an empty string, so the claim
  // shows that there was no text.
  if (!result.Text.empty()) c.TextSHA256 = sha256Hex(result.Text);
  for (const TaskFile& f : result.Files) c.FileSHA256.push_back(sha256Hex(f.Data));
  // Sorting makes the claim independent of file order: hashes found as "b1...", "0a..." are listed
  // as "0a...", "b1...".
  std::sort(c.FileSHA256.begin(), c.FileSHA256.end());
  c.Steps = result.Steps;
  c.Tokens = result.Tokens;
  c.ModelSeconds = result.ModelSeconds;
  return c;
}

namespace {

// The progress fields that the journal gives; the state is the caller's.
void fillFrom(TaskProgress& p, const Inspection& in) {
  // Totals come from the inspected result, and the note and output from the last activity in the
  // entries. Notices are not copied here: progressOf adds them, and the live copy goes without.
  p.Steps = in.result.Steps;
  p.Tokens = in.result.Tokens;
  p.Reason = in.result.Reason;
  const Activity a = LastActivity(in.entries);
  p.Note = a.model;
  p.Output = a.output;
  p.ExitCode = a.exitCode;
  p.HasOutput = a.found;
}

}  // namespace

// Makes a fresh record from the journal. A journal that can't be opened or inspected is no error
// here: the caller gets the state with zero counts, so a report can still be sent.
TaskProgress HiveHost::progressOf(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                                  const std::shared_ptr<const Keyring>& keys, std::string_view taskID,
                                  std::string_view state) {
  TaskProgress p;
  p.State = std::string(state);
  auto j = OpenJournal(ctx, store, keys, HiveAgentName(taskID), clock());
  if (!j) return p;
  auto in = Inspect(ctx, *j);
  if (!in) return p;
  fillFrom(p, *in);
  p.Notices = in->result.Notices;
  return p;
}

// Keeps the live copy current until the run's context ends. The journal is opened on every round
// but inspected only when its version differs from the one last stored.
void HiveHost::refreshProgress(const base::Context& run, liveProgress& live, const std::shared_ptr<agent::Store>& store,
                               const std::shared_ptr<const Keyring>& keys, std::string_view taskID) {
  const std::string agentName = HiveAgentName(taskID);
  for (;;) {
    if (auto j = OpenJournal(run, store, keys, agentName, clock()); j && j->version() != live.version()) {
      if (auto in = Inspect(run, *j)) {
        TaskProgress p;
        p.State = "running";
        fillFrom(p, *in);
        // Version and record are stored together and only after a good inspection. After a failed
        // one the old version stays, so the next round tries again.
        live.put(j->version(), std::move(p));
      }
    }
    if (clock().Sleep(run, beatEvery())) return;
  }
}

// Sends beats on a fixed schedule, the first after one full interval. The time a request takes
// comes out of the next sleep: with a 10 s interval, a 3 s request leaves 7 s.
void HiveHost::watchBeats(const base::Context& run, permitToken* permit, const HostTask& task, const std::string& reply,
                          const liveProgress& live, const base::CancelFunc& cancel) {
  const base::Duration every = beatEvery();
  base::Time due = clock().Now();
  for (;;) {
    due = due + every;
    const base::Time now = clock().Now();
    // A late beat goes out at once and the schedule restarts from now, so missed beats don't pile
    // up. With a 10 s interval, a beat due at 10 that ends at 22 makes the next due at 22, not 20,
    // and the one after at 32.
    if (due.Before(now)) due = now;
    if (clock().Sleep(run, due - now)) return;
    // True means that the dispatcher asked for a cancel. A failed send gives false, so a network
    // error doesn't stop the task and the loop goes on.
    if (sendBeatWith(run, permit, task.ID, reply, live.get(), "running", "")) {
      log().Info("hive task cancelled by its owner", {{"task", task.ID}});
      cancel();
      return;
    }
  }
}

// One beat with progress read straight from the journal, for a caller without a live copy. Returns
// true when the owner has cancelled the task.
bool HiveHost::sendBeat(const base::Context& ctx, const std::shared_ptr<agent::Store>& store, permitToken* permit,
                        std::string_view taskID, const std::shared_ptr<const Keyring>& keys, const std::string& reply,
                        std::string_view state, std::string_view recommended) {
  return sendBeatWith(ctx, permit, taskID, reply, progressOf(ctx, store, keys, taskID, state), state, recommended);
}

bool HiveHost::sendBeatWith(const base::Context& ctx, permitToken* permit, std::string_view taskID,
                            const std::string& reply, TaskProgress progress, std::string_view state,
                            std::string_view recommended) {
  // Set before sealing, because the body repeats both fields in the clear and the two copies must
  // agree.
  progress.State = std::string(state);
  progress.Recommended = std::string(recommended);
  auto status = sealStatus(progress, reply, taskID);
  if (!status) return false;
  const ordered_json body = beatBody{progress.State, *status, progress.Recommended}.ToJSON();
  auto [limited, stop] = base::WithTimeout(ctx, kBeatTimeout);
  beatReply answer;
  auto ok = call(limited, "POST", taskPath(taskID, "beat"), &body, decodeInto(answer));
  stop();
  if (!ok) {
    // If the caller's context has ended, the failure is expected and not logged. A beat that only
    // ran into its own timeout leaves ctx alive and is logged.
    if (!ctx.Done()) log().Warn("progress report failed", {{"task", taskID}, {"err", ok.error()}});
    return false;
  }
  // The caller may pass no permit, and an answer without one keeps the permit already held.
  if (permit && !answer.Permit.empty()) permit->set(answer.Permit);
  return answer.Cancel;
}

base::Result<void> HiveHost::sendResult(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                                        std::string_view taskID, const std::shared_ptr<const Keyring>& keys,
                                        const std::string& reply, const TaskResult& result) {
  // A result is delivered even while the host stops.
  const base::Context detached = base::WithoutCancel(ctx);
  // Result and status are separate boxes with different purposes. If either can't be sealed, the
  // error returns before anything is posted.
  auto sealed = Seal(reply, base::json::Canonical(result.toJSON()), SealAAD(taskID, "result"));
  if (!sealed) return sealed.error();
  auto status = sealStatus(progressOf(detached, store, keys, taskID, result.State), reply, taskID);
  if (!status) return status.error();
  const ordered_json body = resultBody{result.State, *status, *sealed, ClaimOf(result)}.ToJSON();
  return call(detached, "POST", taskPath(taskID, "result"), &body, nullptr);
}

// The caller supplies the log message in failed. A failed post is only logged, as there is no
// return value to carry it.
void HiveHost::deferTask(const base::Context& ctx, std::string_view taskID, base::Time until, std::string_view failed) {
  const ordered_json body = deferBody{until}.ToJSON();
  if (auto ok = call(base::WithoutCancel(ctx), "POST", taskPath(taskID, "defer"), &body, nullptr); !ok) {
    log().Warn(failed, {{"task", taskID}, {"err", ok.error()}});
  }
}

base::Result<void> HiveHost::reportSleep(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                                         std::string_view taskID, const std::shared_ptr<const Keyring>& keys,
                                         size_t bundleBytes, const std::string& reply, const agent::Result& result,
                                         const TaskKey& key) {
  const base::Context detached = base::WithoutCancel(ctx);
  // Whole seconds, rounded down: 90.7 s becomes 90, and 900 ms becomes 0.
  const int64_t seconds = result.Sleep.nanoseconds() / base::kSecond.nanoseconds();
  TaskProgress p = progressOf(detached, store, keys, taskID, "sleeping");
  p.WakeIn = seconds;
  auto status = sealStatus(p, reply, taskID);
  if (!status) return status.error();

  sleepBody body{.Seconds = seconds, .Call = result.CallID, .Status = *status, .Seen = result.EventSeq};
  // Best effort: if rekeying fails, the sleep is posted without keys.
  if (auto envelopes = rekey(detached, taskID, bundleBytes, key)) body.Keys = std::move(*envelopes);
  ordered_json req = body.ToJSON();
  auto ok = call(detached, "POST", taskPath(taskID, "sleep"), &req, nullptr);
  // Retries once, and only if there was an optional field to drop, since otherwise the same body
  // would be sent again. It depends on the words "unknown field" in the error text.
  if (!ok && (!body.Keys.empty() || body.Seen != 0) &&
      ok.error().message().find("unknown field") != std::string::npos) {
    // An older dispatcher: it wakes the task all the same, on a host that holds its key.
    body.Keys.clear();
    body.Seen = 0;
    req = body.ToJSON();
    ok = call(detached, "POST", taskPath(taskID, "sleep"), &req, nullptr);
  }
  if (ok) return {};
  // A 404 is taken to mean that the dispatcher has no sleep route. The task then ends with a
  // failed result that keeps its step and token counts.
  if (ok.error().message().find(" 404 ") != std::string::npos) {
    TaskResult failed{.State = "failed",
                      .Error = "the agent asked to wait, and this dispatcher cannot wake tasks",
                      .Steps = result.Steps,
                      .Tokens = result.Tokens};
    return sendResult(detached, store, taskID, keys, reply, failed);
  }
  // The task is not lost: its beats stop, the dispatcher hands it out again, and the
  // journal resumes it.
  log().Warn("could not hand a sleeping task back", {{"task", taskID}, {"err", ok.error()}});
  return {};
}

// Works like reportSleep, but names the children to wait for and has no second try with a smaller
// body.
base::Result<void> HiveHost::reportWait(const base::Context& ctx, const std::shared_ptr<agent::Store>& store,
                                        std::string_view taskID, const std::shared_ptr<const Keyring>& keys,
                                        const std::string& reply, const agent::Result& result) {
  const base::Context detached = base::WithoutCancel(ctx);
  TaskProgress p = progressOf(detached, store, keys, taskID, "sleeping");
  p.State = "sleeping";
  // Goes only into the sealed status, as the wait body itself carries no wake time.
  p.WakeIn = kWaitWakeIn;
  auto status = sealStatus(p, reply, taskID);
  if (!status) return status.error();
  const ordered_json body = waitBody{result.CallID, result.Children, *status}.ToJSON();
  auto ok = call(detached, "POST", taskPath(taskID, "wait"), &body, nullptr);
  if (ok) return {};
  if (ok.error().message().find(" 404 ") != std::string::npos) {
    TaskResult failed{.State = "failed",
                      .Error = "the agent started helpers, and this dispatcher cannot wait for them",
                      .Steps = result.Steps,
                      .Tokens = result.Tokens};
    return sendResult(detached, store, taskID, keys, reply, failed);
  }
  // As with a sleep, other failures are logged and reported as success to the caller.
  log().Warn("could not hand a waiting task back", {{"task", taskID}, {"err", ok.error()}});
  return {};
}

}  // namespace agent
