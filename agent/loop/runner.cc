/*
 * Drives one task from its journal to a result. Run rebuilds the state by replay, claims the task,
 * brings the disk in line with the state and settles what an earlier run left open; loop then
 * alternates between running pending tool calls and asking for the next answer. Progress goes
 * through record, which appends an entry and applies it to the state, so a later run can replay to
 * the same point. A run ends with a result or with an error, and an error leaves the journal as
 * the place to resume from.
 */
#include "agent/loop/runner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tools/context_fit.h"
#include "agent/tools/fetch.h"
#include "agent/tools/idlecap.h"
#include "agent/tools/tools.h"

namespace agent {

namespace {

// The manifest's own limit (its default when not above 0), lowered to the caller's cap
// unless that is negative (its default when 0).
int64_t limitOf(int64_t own, int64_t ownDefault, int64_t cap, int64_t capDefault) {
  int64_t limit = own > 0 ? own : ownDefault;
  // With a default cap of 100, an own limit of 120 becomes 100 when cap is 0, 80 when cap is 80,
  // and stays 120 when cap is -1.
  if (cap >= 0) limit = std::min(limit, cap == 0 ? capDefault : cap);
  return limit;
}

// Call "c2" at step 3 gives "c2@3". The step count keeps a key from matching a call with the same
// id at another step.
std::string wakeKey(const std::string& callID, int64_t steps) { return fmt::format("{}@{}", callID, steps); }

// Both parts are needed: a resolve entry clears the open call but leaves the sleep length in
// place.
bool asleep(const state& st) { return st.sleepFor > base::Duration{} && !st.dangling.empty(); }

}  // namespace

std::vector<std::string> Runner::tools(const agent::Manifest* manifest) const {
  return agent::tools(manifest, {.media = Media != nullptr,
                                 .canSleep = CanSleep,
                                 .spawner = Spawner != nullptr,
                                 .fetch = Fetcher ? fetchToolFor(manifest) : std::string_view{},
                                 .mcp = MCP != nullptr,
                                 .mcpDefs = &mcpDefs});
}

base::Result<void> Runner::maybePage(const base::Context& ctx, state& st) {
  return agent::maybePage(ctx, {.PageBytes = PageBytes, .model = Model.get(), .journal = Journal, .hook = Hook}, st);
}

Verdict Runner::checkKillSwitch(const base::Context& ctx, const state& st) const {
  return agent::checkKillSwitch(Breaker, ctx, st);
}
Verdict Runner::checkBreakerBeforeTool(const state& st, const ToolCall& call) const {
  return agent::checkBreakerBeforeTool(Breaker, st, call);
}
Verdict Runner::checkBreakerAfterTool(const state& st) const { return agent::checkBreakerAfterTool(Breaker, st); }
Verdict Runner::checkBreakerAfterModel(const Usage& usage) const {
  return agent::checkBreakerAfterModel(Breaker, usage);
}
int64_t Runner::extendTokens(int64_t cap, int64_t used) const {
  return agent::extendTokens(cap, used, IdleCapTokens, Idle);
}

base::Time Runner::now() const { return Now ? Now() : base::SystemClock().Now(); }

// An unset hook counts as success. An error from a hook ends the run at that point.
base::Result<void> Runner::hook(std::string_view point) const {
  if (Hook) return Hook(point);
  return {};
}

// Appends first and applies the entry that the journal hands back. If the append fails, st is as
// it was, so the state does not run ahead of what is stored. Changing st directly instead would be
// lost on the next replay unless a compaction had saved it.
base::Result<void> Runner::record(const base::Context& ctx, state& st, std::string_view kind,
                                  const nlohmann::ordered_json& body) {
  auto e = Journal->append(ctx, kind, body);
  if (!e) return e.error();
  return applyEntry(st, *e);
}

base::Result<Result> Runner::finish(const base::Context& ctx, state& st, std::string_view reason,
                                    std::string_view text) {
  auto ok = record(ctx, st, "done", doneBody{.reason = std::string(reason), .text = std::string(text)}.toJSON());
  if (!ok) return ok.error();
  return resultOf(st);
}

base::Result<Result> Runner::block(const base::Context& ctx, state& st, std::string_view callID,
                                   std::string_view reason) {
  auto ok = record(ctx, st, "blocked", blockedBody{std::string(callID), std::string(reason)}.toJSON());
  if (!ok) return ok.error();
  return resultOf(st);
}

// A negative CompactEvery turns this off and 0 means 200. With the last snapshot at 250,
// compaction starts once the journal reaches 450. Later replays begin from the state saved here,
// so st must already hold the effect of every entry written so far.
base::Result<void> Runner::maybeCompact(const base::Context& ctx, const state& st) {
  if (CompactEvery < 0) return {};
  const uint64_t every = CompactEvery == 0 ? 200 : uint64_t(CompactEvery);
  if (Journal->Seq() - Journal->SnapSeq() < every) return {};
  if (auto ok = Journal->Compact(ctx, st.saved(), true); !ok) return ok.error().wrap("compacting the journal");
  return hook("compacted");
}

base::Result<Result> Runner::Run(const base::Context& ctx) {
  if (!Journal) return base::Error("the runner has no journal");
  if (!Disk) return base::Error("the runner has no workspace disk");
  auto rec = recoverState(ctx, *Journal);
  if (!rec) return rec.error();
  state st = std::move(rec->st);
  live_ = &st;
  // Clears live_ on each way out of Run, including the early returns, since it points to a local
  // that ends with the call.
  struct unset {
    const state*& p;
    ~unset() { p = nullptr; }
  } unsetLive{live_};
  // Returned before the claim is written, so asking again about a finished or blocked task adds
  // nothing to its journal.
  if (st.done || st.blocked) return resultOf(st);
  // Without the matching key the task goes on sleeping: no claim is written and the disk is not
  // touched.
  if (asleep(st) && Woken != wakeKey(st.dangling, st.steps)) {
    Result r;
    r.Status = "sleeping";
    r.Steps = st.steps;
    r.Tokens = st.tokens;
    r.CallID = wakeKey(st.dangling, st.steps);
    r.Sleep = sleepLeft(st);
    r.EventSeq = st.eventSeq;
    return r;
  }

  if (auto ok = record(ctx, st, "claim", claimBody{Holder}.toJSON()); !ok) return ok.error();
  for (const auto& g : Grants) {
    // A resumed task already has its grants from replay, so the same name and caps are not
    // recorded twice. The same name with other caps is recorded as a new grant.
    const bool held = std::any_of(st.grants.begin(), st.grants.end(),
                                  [&](const GrantUse& h) { return h.name == g.name && h.caps == g.caps; });
    if (held) continue;
    if (auto ok = record(ctx, st, "grant", g.toJSON()); !ok) return ok.error();
  }
  // The cast gives null for a missing cell and for one that is no Resetter; both are passed over.
  if (auto* r = dynamic_cast<Resetter*>(Cell.get())) {
    if (auto ok = r->Reset(ctx); !ok) return ok.error();
  }
  // A manifest means that a start entry was replayed, so the disk goes back to the newest recorded
  // snapshot and loses what a cut-off command left behind. On a first run the snapshot is taken
  // before the start entry, which has to name it.
  if (st.manifest) {
    if (auto ok = Disk->Restore(ctx, st.snapshot); !ok) return ok.error().wrap("restoring the disk");
  } else {
    auto snap = Disk->Snapshot(ctx);
    if (!snap) return snap.error().wrap("snapshot");
    if (auto ok = record(ctx, st, "start", startBody{Manifest, *snap}.toJSON()); !ok) return ok.error();
  }
  if (auto ok = hook("started"); !ok) return ok.error();
  // A task still asleep here was given the matching wake key, as otherwise Run has returned above.
  if (asleep(st)) {
    if (auto ok = wake(ctx, st); !ok) return ok.error();
  }
  if (!st.spawns.empty()) {
    auto r = endSpawns(ctx, st);
    if (!r) return r.error();
    // A result here ends the run; without one the run goes on.
    if (*r) return std::move(**r);
  }
  // An open call at this point has an intent but no tool entry. Whether it took effect outside
  // cannot be known from the journal, so the cases below block for a person's decision instead of
  // risking it twice.
  if (!st.dangling.empty()) {
    std::string reason;
    if (st.dangling2 == "mcp") {
      reason = "an MCP tool that acts outside was cut off by a crash; it may or may not have taken effect";
    } else if (st.dangling2 == "fetch") {
      reason = "a web request that writes was cut off by a crash; it may or may not have taken effect";
    } else if (Cell && Cell->Network()) {
      reason = "a command with network access was cut off by a crash; it may or may not have taken effect";
    }
    // Without network the call is still pending and runs again on the restored workspace.
    if (!reason.empty()) return block(ctx, st, st.dangling, reason);
  }
  // A failure to load these tools does not stop the run.
  if (MCP && st.manifest->names("mcp")) (void)loadMCPTools(ctx, *st.manifest);
  return loop(ctx, st);
}

// Pending calls come before the next question to the model, which also lets a resumed run finish
// the calls of the last recorded answer. Needs st.manifest to be set.
base::Result<Result> Runner::loop(const base::Context& ctx, state& st) {
  const agent::Manifest& m = *st.manifest;
  const int64_t stepLimit = limitOf(m.max_steps, 50, CapSteps, 100);
  int64_t tokenLimit = limitOf(m.max_tokens, 200000, CapTokens, 3000000);
  for (;;) {
    while (!st.pending.empty()) {
      // A copy, because recording the result erases this element from st.pending while the call is
      // still in use.
      const ToolCall call = st.pending.front();
      // These checks come before anything is started. The kill switch and taint block the task,
      // which a person can resolve; the breaker finishes it.
      if (auto v = checkKillSwitch(ctx, st); v.stop) return block(ctx, st, call.id, v.message);
      if (auto v = checkBreakerBeforeTool(st, call); v.stop) return finish(ctx, st, "circuit_breaker", v.message);
      if (auto [refused, text] = taintBlocks(st, call); refused) return block(ctx, st, call.id, text);
      if (int n = spawnBatch(st); n > 0) return startSpawns(ctx, st, n);
      auto slept = startSleep(ctx, st);
      if (!slept) return slept.error();
      if (slept->started) {
        Result r;
        r.Status = "sleeping";
        r.Steps = st.steps;
        r.Tokens = st.tokens;
        r.CallID = wakeKey(call.id, st.steps);
        r.Sleep = slept->duration;
        r.EventSeq = st.eventSeq;
        return r;
      }
      // A single media call takes the ordinary path below. After a batch the loop starts over, so
      // the checks run again for the next pending call.
      if (int n = mediaBatch(st); n >= 2) {
        if (auto ok = runMediaBatch(ctx, st, n); !ok) return ok.error();
        continue;
      }
      // Recording the call drops it from the pending list, as replaying its entry does.
      if (auto ok = runTool(ctx, st, call); !ok) return ok.error();
      if (auto v = checkBreakerAfterTool(st); v.stop) return finish(ctx, st, "circuit_breaker", v.message);
      // Asked after the tool's entry is recorded, so no call is cut off. The calls still pending
      // are in the journal for the next run.
      if (Preempted && Preempted()) {
        Result r;
        r.Status = "yielded";
        r.Reason = "preempted";
        r.Steps = st.steps;
        r.Tokens = st.tokens;
        r.Notices = st.recent;
        r.Remembered = st.remembered;
        r.EventSeq = st.eventSeq;
        return r;
      }
    }

    // No call is involved here, so the block gets a made-up id such as "step@3".
    if (auto v = checkKillSwitch(ctx, st); v.stop) return block(ctx, st, fmt::format("step@{}", st.steps), v.message);
    if (auto ok = maybeCompact(ctx, st); !ok) return ok.error();
    if (st.steps >= stepLimit) return finish(ctx, st, "max_steps", "");
    // Repeats because one extension may still lie below what is used. An extension that does not
    // raise the limit ends the task, which also keeps this from looping forever.
    while (st.tokens >= tokenLimit) {
      const int64_t raised = extendTokens(tokenLimit, st.tokens);
      if (raised <= tokenLimit) return finish(ctx, st, "max_tokens", "");
      tokenLimit = raised;
    }
    if (auto ok = maybePage(ctx, st); !ok) return ok.error();

    Reply answer;
    // No model is asked here. Step 0 makes up a single opencode call, which the next pass runs as
    // a pending call; after that the final answer is built from the last message.
    if (m.names("opencode")) {
      if (st.steps == 0) {
        answer.message = {.role = "assistant",
                          .tool_calls = {{.id = "opencode-run", .function = {.name = "opencode", .arguments = "{}"}}}};
      } else {
        answer = openCodeFinal(st.messages.empty() ? std::string_view() : st.messages.back().content);
      }
    } else {
      std::vector<std::string> defs = tools(&m);
      // The history tool is offered once something has been paged out.
      if (st.pages > 0) defs.emplace_back(kHistoryTool);
      if (!Model) return base::Error("the runner has no model");
      Completion c = completeFitting(ctx, *Model, m.model, st.messages, defs);
      if (c.error) return *c.error;
      answer = {std::move(c.message), c.usage};
    }
    // Nothing of the answer is in the journal yet, so a run that ends here asks again when
    // resumed.
    if (auto ok = hook("answered"); !ok) return ok.error();
    // Applying this entry also fills st.pending, which the next pass works through.
    if (auto ok = record(ctx, st, "model", modelBody{answer.message, answer.usage}.toJSON()); !ok) return ok.error();
    if (auto ok = hook("recorded"); !ok) return ok.error();
    if (auto v = checkBreakerAfterModel(answer.usage); v.stop) return finish(ctx, st, "circuit_breaker", v.message);
    // An answer without tool calls is the final one, and its text becomes the task's result.
    if (answer.message.tool_calls.empty()) return finish(ctx, st, "finished", answer.message.content);
  }
}

}  // namespace agent
