// Canary tasks: small agent tasks whose answer is known. A generator makes up one input
// file and a task text (in Chinese, naming the output file) for one of the built-in
// catalog agents; the task's checker tells from its result files whether the agent got it
// right. The registry holds one generator per kind, filled at start-up.
//
//   auto rnd = agent::NewCanaryRandom(seed);
//   agent::canaryTask t = agent::canaryGenerators()[0](*rnd);   // a "sum" task
//   ... run t.Task with t.Files under t.Agent ...
//   bool right = t.Check(result.Files);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/task/child_task.h"

namespace agent {

// The draws a generator makes; tests seed it so a task can be made again.
class CanaryRandom {
 public:
  virtual ~CanaryRandom() = default;
  // A uniform integer from 0 to n - 1.
  virtual int64_t draw(int64_t n) = 0;

  // A uniform permutation of 0 to n - 1.
  std::vector<int> perm(int n);
  // A uniform shuffle of `items`.
  template <typename T>
  void shuffle(std::vector<T>& items) {
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[size_t(draw(int64_t(i)))]);
  }
};

// A source of draws seeded with `seed`, the same draws for the same seed.
std::unique_ptr<CanaryRandom> NewCanaryRandom(uint64_t seed);

struct canaryTask {
  std::string Kind;
  std::string Agent;  // "receipt-totals", "list-tidy" or "text-find"
  std::string Task;
  std::vector<TaskFile> Files;  // exactly one input file
  std::function<bool(const std::vector<TaskFile>&)> Check;
};

using canaryGenerator = std::function<canaryTask(CanaryRandom&)>;

// "sum", "sort", "count", "dedupe", "max", "filter", "wordcount", "earliest", "catsum",
// "atleast" and "lookup", in that order.
const std::vector<canaryGenerator>& canaryGenerators();

// The first file named "output/<name>", its "\r\n" turned into "\n" and trimmed; found is
// false when there is none.
std::pair<std::string, bool> outputFile(const std::vector<TaskFile>& files, std::string_view name);
// The text's lines, each trimmed, empty ones dropped.
std::vector<std::string> lines(std::string_view text);

}  // namespace agent
