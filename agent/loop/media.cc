// Pictures and speech as the loop runs them: one call through the ordinary dispatch, or
// the leading calls of a reply together. A batch journals only before its workers start
// and after they have all ended, so the journal is written by the loop's own thread alone.
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/loop/runner.h"
#include "agent/tools/media.h"
#include "base/strconv.h"

namespace agent {

namespace {
bool mediaOn(const Runner& r, const state& st) { return r.Media && names(st.manifestPtr(), "media"); }
}  // namespace

Runner::MediaRequest Runner::mediaCall(const state& st, const ToolCall& call) const {
  MediaCheck c = checkMedia(st, mediaOn(*this, st), call);
  return {std::move(c.refusal), std::move(c.request)};
}

ExecResult Runner::runMedia(const base::Context& ctx, std::string_view tool, const std::string& request) {
  if (!Media) return {fmt::format("unknown tool {}", base::Quote(tool)), -1};
  return makeMedia(ctx, *Media, Disk->dir(), tool, request);
}

int Runner::mediaBatch(const state& st) const { return mediaBatchOf(st, mediaOn(*this, st)); }

base::Result<void> Runner::runMediaBatch(const base::Context& ctx, state& st, int count) {
  const std::vector<ToolCall> calls(st.pending.begin(), st.pending.begin() + std::min<size_t>(count, st.pending.size()));
  std::vector<ExecResult> slots(calls.size());
  std::vector<std::string> requests(calls.size());
  std::vector<size_t> accepted;
  // Each intent is applied as it is written, so the counters a later call of the batch is
  // checked against include the earlier ones.
  for (size_t i = 0; i < calls.size(); i++) {
    MediaRequest mr = mediaCall(st, calls[i]);
    if (mr.refusal) {
      slots[i] = std::move(*mr.refusal);
      continue;
    }
    requests[i] = std::move(mr.request);
    auto ok = record(ctx, st, "intent", intentBody{calls[i].id, requests[i], calls[i].function.name}.toJSON());
    if (!ok) return ok.error();
    if (ok = hook("intent"); !ok) return ok.error();
    accepted.push_back(i);
  }

  std::vector<std::thread> workers;
  workers.reserve(accepted.size());
  for (size_t i : accepted) {
    workers.emplace_back([&, i] { slots[i] = runMedia(ctx, calls[i].function.name, requests[i]); });
  }
  for (auto& w : workers) w.join();
  for (size_t k = 0; k < accepted.size(); k++) {
    if (auto ok = hook("executed"); !ok) return ok.error();
  }

  auto snap = Disk->Snapshot(ctx);
  if (!snap) return snap.error().wrap("snapshot");
  // Recording goes through the same upkeep as replaying the entry, so the error streak a
  // resumed task rebuilds from these entries is the one the live run holds.
  for (size_t i = 0; i < calls.size(); i++) {
    toolBody tb{.call_id = calls[i].id, .result = std::move(slots[i]), .snapshot = *snap};
    if (auto ok = record(ctx, st, "tool", tb.toJSON()); !ok) return ok.error();
    if (auto ok = hook("tool-recorded"); !ok) return ok.error();
  }
  return {};
}

}  // namespace agent
