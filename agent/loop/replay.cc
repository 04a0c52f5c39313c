// Replaying a task's journal onto its run state, and the read-only views built on it.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/loop/result.h"
#include "agent/loop/runner.h"
#include "agent/loop/sleep_args.h"
#include "agent/tools/breaker.h"
#include "agent/tools/context_page.h"
#include "agent/tools/context_recall.h"
#include "base/strconv.h"

namespace agent {

namespace {

// An empty body is decoded as JSON null. The error carries no entry number; applyEntry adds it.
template <typename T>
base::Result<T> body(const Entry& e) {
  T out;
  if (auto ok = base::json::Decode(e.Body.empty() ? std::string_view("null") : e.Body.bytes(), out); !ok) {
    return ok.error();
  }
  return out;
}

// Starts the conversation over from the manifest, so st.manifest must be set before the call. An
// empty system text gives no message.
void opening(state& st) {
  st.messages.clear();
  if (!st.manifest->system.empty()) st.messages.push_back({.role = "system", .content = st.manifest->system});
  st.messages.push_back({.role = "user", .content = st.manifest->task});
}

// Closes the call that an intent opened: the result joins the conversation, the open-call fields
// are cleared and the call leaves the pending list.
void applyTool(state& st, const toolBody& b) {
  st.messages.push_back(toolMessage(b.call_id, b.result));
  st.snapshot = b.snapshot;
  st.dangling.clear();
  st.dangling2.clear();
  st.sleepFor = {};
  // The number does not go back: after 4, an entry with 3 leaves 4.
  st.eventSeq = std::max(st.eventSeq, b.event_seq);
  addNonces(st, b.event_nonce);
  if (!b.notice.empty()) addNotice(st, b.notice);
  if (!b.remember.empty()) st.remembered.push_back(b.remember);
  st.tokens += b.tokens;
  if (b.fetched) ++st.fetches;
  if (b.fetch_wrote) ++st.fetchWrites;
  if (b.mcp_call) ++st.mcpCalls;
  // Bits are added and not replaced, so taint from an earlier call stays.
  st.taint |= b.taint;
  // Messages that came without a nonce came through the webhook.
  if (b.event_seq > 0 && b.event_nonce.empty()) st.taint |= kTaintWebhook;
  noteToolResult(st, b.call_sig, b.result.ExitCode);
  std::erase_if(st.spawns, [&](const ChildTask& c) { return c.Call == b.call_id; });
  if (st.skipCall == b.call_id) st.skipCall.clear();
  if (st.approvedCall == b.call_id) st.approvedCall.clear();
  // A result whose call is not pending is accepted; there is just nothing to remove.
  auto it = std::find_if(st.pending.begin(), st.pending.end(), [&](const ToolCall& c) { return c.id == b.call_id; });
  if (it != st.pending.end()) st.pending.erase(it);
}

// Marks a call as begun but leaves it in st.pending. If the process dies before the tool entry is
// written, replay ends with both the open call and the pending one, and Run decides from them
// whether to block or to run it again.
void applyIntent(state& st, const intentBody& b, base::Time at) {
  st.dangling = b.call_id;
  st.dangling2 = b.tool;
  if (b.tool == "image") ++st.images;
  if (b.tool == "speech") ++st.speeches;
  // Cleared for every intent, so that an earlier sleep does not carry over to a different call.
  st.sleepFor = {};
  st.sleepSince = {};
  if (b.tool == "sleep") {
    // Refused arguments give a zero duration, which the runner does not count as asleep.
    st.sleepFor = sleepArgs(b.command).duration;
    // Taken from the entry and not from the clock, so a replay hours later gives the same start.
    st.sleepSince = at;
  } else if (b.tool == "spawn") {
    ChildTask c;
    // A command that does not decode is passed over: no child is listed and the count stays.
    if (base::json::Decode(b.command, c)) {
      st.spawns.push_back(std::move(c));
      ++st.children;
    }
  }
}

}  // namespace

// The branches that need a body decode it before they touch st, so an entry that fails to decode
// leaves the state unchanged.
base::Result<void> applyEntry(state& st, const Entry& e) {
  auto apply = [&]() -> base::Result<void> {
    const std::string& k = e.Kind;
    if (k == "start") {
      auto b = body<startBody>(e);
      if (!b) return b.error();
      st.manifest = std::move(b->manifest);
      st.snapshot = std::move(b->snapshot);
      opening(st);
    } else if (k == "claim") {
      // The body is not read, so a claim without a holder still replays.
      ++st.claims;
    } else if (k == "grant") {
      auto b = body<GrantUse>(e);
      if (!b) return b.error();
      st.grants.push_back(std::move(*b));
    } else if (k == "model") {
      auto b = body<modelBody>(e);
      if (!b) return b.error();
      // Copied before the next line moves the message away. The new list replaces the old one.
      st.pending = b->message.tool_calls;
      st.messages.push_back(std::move(b->message));
      ++st.steps;
      st.tokens += b->usage.total_tokens;
    } else if (k == "intent") {
      auto b = body<intentBody>(e);
      if (!b) return b.error();
      applyIntent(st, *b, e.At);
    } else if (k == "tool") {
      auto b = body<toolBody>(e);
      if (!b) return b.error();
      applyTool(st, *b);
    } else if (k == "page") {
      auto b = body<pageBody>(e);
      if (!b) return b.error();
      applyPage(st, b->from, b->to, b->summary, b->usage);
    } else if (k == "blocked") {
      auto b = body<blockedBody>(e);
      if (!b) return b.error();
      st.blocked = std::move(*b);
    } else if (k == "resolve") {
      auto b = body<resolveBody>(e);
      if (!b) return b.error();
      st.blocked.reset();
      // With the open call cleared, the next run does not block again over the same cut-off call.
      st.dangling.clear();
      if (b->decision == "skip") st.skipCall = b->call_id;
      if (b->decision == "rerun") st.approvedCall = b->call_id;
    } else if (k == "done") {
      auto b = body<doneBody>(e);
      if (!b) return b.error();
      st.done = std::move(*b);
    } else if (k == "workspace") {
      auto b = body<workspaceBody>(e);
      if (!b) return b.error();
      st.snapshot = std::move(b->snapshot);
    } else if (!e.Skip) {
      // Skip excuses an unknown kind only. A known kind is applied even with Skip set, and a body
      // that does not decode is still an error.
      return base::Errorf("unknown kind {}", base::Quote(k));
    }
    return {};
  };
  if (auto ok = apply(); !ok) return ok.error().wrap(fmt::format("journal entry {}", e.Seq));
  return {};
}

// Stops at the first failure; the entries before it stay applied, so st is then only partly
// replayed.
base::Result<void> replayOnto(state& st, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    if (auto ok = applyEntry(st, e); !ok) return ok;
  }
  return {};
}

// Begins from the saved state when the journal has a snapshot and from an empty state otherwise,
// then applies the entries that Recover returned on top.
base::Result<Recovery> recoverState(const base::Context& ctx, const Journal& journal) {
  auto rec = journal.Recover(ctx);
  if (!rec) return rec.error();
  Recovery out;
  if (rec->snapshot) {
    const auto& raw = rec->snapshot->State;
    if (auto ok = base::json::Decode(raw.empty() ? std::string_view("null") : raw.bytes(), out.st); !ok) {
      return ok.error().wrap("journal snapshot");
    }
  }
  if (auto ok = replayOnto(out.st, rec->entries); !ok) return ok.error();
  out.entries = std::move(rec->entries);
  return out;
}

// Done is looked at before blocked. With neither set the status stays empty; sleeping and yielded
// results are filled in by the runner itself.
Result resultOf(const state& st) {
  Result r;
  if (st.done) {
    r.Status = "done";
    r.Reason = st.done->reason;
    r.Text = st.done->text;
  } else if (st.blocked) {
    r.Status = "blocked";
    r.Reason = st.blocked->reason;
    r.CallID = st.blocked->call_id;
  }
  r.Steps = st.steps;
  r.Tokens = st.tokens;
  r.Notices = st.recent;
  r.Remembered = st.remembered;
  r.EventSeq = st.eventSeq;
  if (st.manifest && st.manifest->names("opencode")) {
    for (const auto& m : st.messages) {
      if (m.role == "tool") r.ModelSeconds += openCodeSeconds(m.content);
    }
  }
  return r;
}

base::Result<void> Resolve(const base::Context& ctx, Journal& journal, std::string_view decision) {
  if (decision != "rerun" && decision != "skip") {
    return base::Errorf("the decision is rerun or skip, not {}", base::Quote(decision));
  }
  // The blocked call is taken from the replayed state, so the caller needs to give only the
  // decision. Just the journal is written; the next run learns the decision by replaying it.
  auto rec = recoverState(ctx, journal);
  if (!rec) return rec.error();
  if (!rec->st.blocked) return base::Error("this agent is not blocked");
  auto e = journal.append(ctx, "resolve",
                          resolveBody{.call_id = rec->st.blocked->call_id, .decision = std::string(decision)}.toJSON());
  if (!e) return e.error();
  return {};
}

base::Result<Inspection> Inspect(const base::Context& ctx, const Journal& journal) {
  auto rec = recoverState(ctx, journal);
  if (!rec) return rec.error();
  return Inspection{std::move(rec->entries), resultOf(rec->st)};
}

// Splits the time between entries into model, tool and other time. An entry's gap runs from the
// one before it, and the first has a gap of zero. A tool entry with an open intent is measured
// from that intent instead.
JournalStats ComputeStats(const std::vector<Entry>& entries) {
  JournalStats s;
  std::set<std::string> snaps;
  std::optional<base::Time> intentAt;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const base::Duration gap = i == 0 ? base::Duration{} : e.At - entries[i - 1].At;
    ++s.Entries;
    s.Bytes += int64_t(e.Body.bytes().size());
    if (e.Kind == "model" || e.Kind == "page") {
      ++s.ModelCalls;
      s.ModelTime = s.ModelTime + gap;
      // Reads just the usage, so one type serves both model and page bodies. A body that does not
      // decode still counts as a call but adds no tokens.
      struct usageOnly {
        Usage usage;
        void ReadJSON(const base::json::Reader& r) { r.get("usage", usage); }
      } u;
      if (base::json::Decode(e.Body.bytes(), u)) s.Tokens += u.usage.total_tokens;
    } else if (e.Kind == "intent") {
      s.OtherTime = s.OtherTime + gap;
      intentAt = e.At;
    } else if (e.Kind == "tool") {
      ++s.ToolCalls;
      if (auto b = body<toolBody>(e); b && !b->snapshot.empty()) snaps.insert(b->snapshot);
      if (intentAt) {
        const base::Duration took = e.At - *intentAt;
        s.ToolTime = s.ToolTime + took;
        s.LongestTool = std::max(s.LongestTool, took);
        // One intent times one tool entry. With an intent at 4 s and tools at 10 s and 12 s, the
        // first adds 6 s of tool time and the second puts its 2 s gap in other time.
        intentAt.reset();
      } else {
        s.OtherTime = s.OtherTime + gap;
      }
    } else if (e.Kind == "claim") {
      ++s.Claims;
      s.OtherTime = s.OtherTime + gap;
      // A claim starts another run, so an intent left open before it is dropped; otherwise the
      // time between the runs would count as tool time.
      intentAt.reset();
    } else {
      s.OtherTime = s.OtherTime + gap;
    }
  }
  s.Snapshots = int64_t(snaps.size());
  return s;
}

}  // namespace agent
