// What the pages and the command line show of an agent: its status derived from the
// journal, the lease, "run.pid" and "error.txt"; the list of all agents; the person's
// decision for a blocked agent; resuming; and the panel of resource figures at
// placeholder prices. Only the decision writes (one journal entry).
//
//   auto st = client::HiveGet(ctx, store, id);   // st->State: "new", "running", "done", ...
//   auto all = client::HiveList(ctx, store);
//   if (auto ok = client::HiveResolve(ctx, store, id, "rerun"); ok) (void)client::HiveResume(ctx, store, id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/settings/store.h"

namespace client {

struct HiveBlocked {
  std::string ReasonCode{};
  std::vector<std::string> Options{};
  std::string Recommended{};
  std::string RecommendedReason{};
  bool External = false;

  nlohmann::ordered_json ToJSON() const;
};

struct HiveProgress {
  int64_t Steps = 0;
  std::string Note{};
  std::string LastCommand{};
  std::string LastOutput{};
  int64_t LastExitCode = 0;

  nlohmann::ordered_json ToJSON() const;
};

struct HiveStatus {
  std::string ID;
  std::string Name;
  std::string Task;
  std::string ModelMode;
  int64_t WakeMinutes = 0;
  std::string FromMarket;
  std::string Cell;
  std::string State;  // "new", "running", "paused", "blocked", "failed" or "done"
  std::string Message;
  int64_t Steps = 0;
  int64_t Tokens = 0;
  std::string Result;  // done only
  std::string Finish;  // done only
  std::optional<HiveBlocked> Blocked;
  std::string ErrorCode;  // failed only: the stop code, or "unreadable" in a list
  bool RunningHere = false;
  std::string RunningOn;  // another machine's holder name
  std::optional<base::Time> LeaseUntil;
  base::Time Created;
  std::optional<HiveProgress> Progress;
  std::string Unfinished;

  nlohmann::ordered_json ToJSON() const;
};

struct HivePanelItem {
  std::string Key{}, Label{};
  double Value = 0;
  std::string Unit{}, Measured{};
  double Credits = 0;
  bool Estimated = true;
  std::string Note{};

  nlohmann::ordered_json ToJSON() const;
};

struct HivePanelStep {
  uint64_t Seq = 0;
  std::string Kind{};
  base::Time At{};
  std::string Host{};

  nlohmann::ordered_json ToJSON() const;
};

struct HivePanel {
  std::string ID, State;
  std::vector<HivePanelItem> Items;
  std::vector<HivePanelStep> Hosts;
  std::vector<std::string> Notes;

  nlohmann::ordered_json ToJSON() const;
};

base::Result<HiveStatus> HiveGet(const base::Context& ctx, Store& store, std::string_view id);
// Every agent folder with a valid ID, in name order; one that cannot be read is a
// "failed" row with the code "unreadable".
base::Result<std::vector<HiveStatus>> HiveList(const base::Context& ctx, Store& store);
// Journals "rerun" or "skip" for a blocked agent; bad_decision (checked before the agent
// is opened), not_blocked.
base::Result<void> HiveResolve(const base::Context& ctx, Store& store, std::string_view id, std::string_view decision);

// The status, beside the error when there is one.
struct HiveResumed {
  HiveStatus status;
  std::optional<base::Error> err;
};
// Starts the executor again unless the agent is done or running; a blocked agent waits
// for the person's decision first (not_blocked).
HiveResumed HiveResume(const base::Context& ctx, Store& store, std::string_view id);

base::Result<HivePanel> HivePanelFor(const base::Context& ctx, Store& store, std::string_view id, bool withHosts);

}  // namespace client
