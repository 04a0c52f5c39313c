// How fast this node serves the model it runs: one measurement per engine run, made in the
// background once the engine is healthy, and reported with the node's instance so that
// gateways route by it.
//
//   modelBencher bench;                   // one per engine run
//   inst.Bench = bench.get(nodeCtx, "http://127.0.0.1:19101", a.Model, a.Embed, key->get());
//
// get returns nothing until the measurement has succeeded; a failed measurement is logged
// once and never retried for that engine run.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "garnock/records/records.h"

namespace garnock {

struct benchRates {
  double prefill = 0;
  double decode = 0;
  int64_t slots = 0;
};

class modelBencher {
 public:
  explicit modelBencher(base::log::Logger& log = base::log::Default());

  std::optional<ModelBench> get(const base::Context& ctx, const std::string& base, const std::string& model,
                                bool embedding, const std::string& key = "");

 private:
  // Shared with the measuring task, which may outlive the bencher until its context ends.
  struct state {
    std::atomic<bool> started{false};
    std::atomic<const ModelBench*> result{nullptr};
    std::unique_ptr<const ModelBench> owned;  // what result points to, written once
  };
  base::log::Logger& log_;
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

// Every request carries the engine's access `key` when it is not empty.
// A generating model: one completion of the bench text.
base::Result<benchRates> measureModel(const base::Context& ctx, const std::string& base, const std::string& key = "");
// An embedding model: the bench text embedded twice, the second one timed.
base::Result<benchRates> measureEmbed(const base::Context& ctx, const std::string& base, const std::string& key = "");
// The engine's parallel slots from "/props", 0 when they cannot be read.
int64_t slots(const base::Context& ctx, const std::string& base, const std::string& key = "");

// "The quick brown fox jumps over the lazy dog. " 50 times.
const std::string& benchText();

}  // namespace garnock
