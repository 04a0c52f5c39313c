// Helper tasks. The helpers of one answer start together; the task then waits, handed back
// like a sleeping task, until the dispatcher wakes it with the wait's key, and each helper's
// answer becomes the result of its spawn call while its files land under helpers/<name>/.
// A resumption with any other key starts the same helpers again (Start accepts that).
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/cell/paths.h"
#include "agent/loop/runner.h"
#include "agent/loop/spawn.h"
#include "agent/loop/task_files.h"
#include "agent/seal/seal.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

namespace {

constexpr size_t kMaxTaskBytes = 20000;
constexpr size_t kMaxSpawnFiles = 20;
constexpr int64_t kMaxShare = 100000;

// The arguments as the model sent them, before any check. A max_tokens of 0 counts as not given,
// and startSpawns then fills in the share.
struct spawnCall {
  std::string name;
  std::string task;
  std::vector<std::string> files;
  std::vector<GrantDelegation> grants;
  int64_t max_tokens = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("name", name);
    r.get("task", task);
    r.get("files", files);
    r.get("grants", grants);
    r.get("max_tokens", max_tokens);
  }
};

// Going through unsigned char matters: std::tolower is undefined for a negative char.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The first helper's call and the step count; only a wake-up with it collects the helpers.
std::string waitKeyOf(const state& st) {
  // With c1 as the first helper after one step the key is "c1@1". If c5 of the same answer starts
  // the next batch, that one waits under "c5@1", so the two keys differ although the step count
  // does not.
  return st.spawns.empty() ? std::string() : fmt::format("{}@{}", st.spawns.front().Call, st.steps);
}

}  // namespace

// The checks run in a fixed order and the first that fails gives the refusal. `out` is written
// only after the last one, so a refused call leaves it untouched.
std::string spawnArgs(std::string_view arguments, const std::vector<ChildTask>& batch, ChildTask& out) {
  static const RE2 kName("^[A-Za-z0-9][A-Za-z0-9-]{0,39}$");
  spawnCall a;
  if (!base::json::Decode(arguments, a)) return "the arguments must be JSON with name and task";
  const std::string task(base::TrimSpace(a.task));
  if (!RE2::FullMatch(a.name, kName)) return "name must be 1 to 40 letters, digits and dashes";
  // Only the batch is searched, not the helpers of earlier batches. "Writer" and "writer" count as
  // one name.
  for (const ChildTask& c : batch) {
    if (asciiLower(c.Name) == asciiLower(a.name)) return "a helper of this name exists already in this run; pick another name";
  }
  if (task.empty() || task.size() > kMaxTaskBytes) return fmt::format("task must be between 1 and {} bytes", kMaxTaskBytes);
  if (a.max_tokens < 0) return "max_tokens must be positive";
  if (a.files.size() > kMaxSpawnFiles) return fmt::format("at most {} files or folders", kMaxSpawnFiles);
  std::vector<std::string> files;
  for (const std::string& given : a.files) {
    std::string_view p = base::TrimSpace(given);
    if (p.substr(0, 2) == "./") p.remove_prefix(2);
    // Cleaning comes before the check, so the check sees where the path really leads:
    // "data/../notes.txt" passes as "notes.txt", while "a/../../x" becomes "../x" and is refused.
    // An empty entry becomes ".", the whole working directory.
    std::string clean = cleanPath(p);
    if (!safeRel(clean)) {
      return fmt::format("file {} must be a relative path in the working directory", base::Quote(given));
    }
    files.push_back(std::move(clean));
  }
  for (const GrantDelegation& g : a.grants) {
    const std::string_view name = base::TrimSpace(g.name);
    if (name.empty() || g.name.find("..") != std::string::npos || g.name.find_first_of("/\\") != std::string::npos) {
      return fmt::format("invalid grant delegation name {}", base::Quote(g.name));
    }
    if (g.ttl_sec < 0) return "grant ttl_sec must be positive";
  }
  // The task goes on trimmed and the files cleaned.
  out.Name = a.name;
  out.Task = task;
  out.Files = std::move(files);
  out.Grants = std::move(a.grants);
  out.MaxTokens = a.max_tokens;
  return "";
}

Manifest childManifest(const Manifest& parent, const ChildTask& child) {
  Manifest m = parent;
  m.name.clear();
  m.task = child.Task;
  // Without the tool in its manifest canSpawn is false for a helper, so helpers do not start
  // helpers of their own.
  std::erase(m.tools, std::string("spawn"));
  m.after_check = {};
  // A parent limit of 12 is kept; 0 or 50 gives 30.
  m.max_steps = parent.max_steps >= 1 && parent.max_steps <= 30 ? parent.max_steps : 30;
  if (child.MaxTokens > 0) m.max_tokens = child.MaxTokens;
  return m;
}

std::string randHex(size_t n) { return base::HexEncode(base::crypto::RandomBytes(n)); }

bool Runner::canSpawn(const agent::Manifest* manifest) const { return Spawner && names(manifest, "spawn"); }

// Gathers the files for one helper. The budget applies to each path alone and then to the sum: two
// files of 11 MB pass one by one, but their 22 MB exceed the 20 MB total.
base::Result<std::vector<TaskFile>> Runner::childFiles(const std::vector<std::string>& paths) const {
  std::vector<TaskFile> out;
  int64_t total = 0;
  for (const std::string& p : paths) {
    auto got = collectPath(Disk->dir(), p, kTaskFilesBudget);
    if (!got) return got.error();
    for (TaskFile& f : *got) {
      total += int64_t(f.Data.size());
      out.push_back(std::move(f));
    }
    if (total > kTaskFilesBudget) {
      return base::Errorf("the files for one helper come to more than {} MB", kTaskFilesBudget >> 20);
    }
  }
  return out;
}

// Counts how many calls at the front of pending can start together, and changes nothing. It stops
// at the first call that cannot join, so the order of the calls is kept. With 6 helpers started
// and 4 more asked for it returns 2, because 6 + 2 reaches the limit of 8.
int Runner::spawnBatch(const state& st) const {
  if (!canSpawn(st.manifestPtr())) return 0;
  std::vector<ChildTask> batch;
  for (const ToolCall& call : st.pending) {
    const int64_t n = int64_t(batch.size());
    if (n == kSpawnBatch || st.children + n >= kMaxHelpers) break;
    if (call.id == st.skipCall || call.function.name != "spawn") break;
    ChildTask c;
    if (!spawnArgs(call.function.arguments, batch, c).empty()) break;
    // Gathered here only to learn whether it works; startChildren gathers the files again when it
    // sends them.
    if (!childFiles(c.Files)) break;
    batch.push_back(std::move(c));
  }
  return int(batch.size());
}

// `count` must be what spawnBatch returned and at least 1: it divides the budget and bounds the
// copy of the pending calls.
base::Result<Result> Runner::startSpawns(const base::Context& ctx, state& st, int count) {
  const agent::Manifest& m = *st.manifest;
  int64_t budget = m.max_tokens >= 1 ? m.max_tokens : 200000;
  // A negative CapTokens sets no cap, and 0 stands for a cap of 3,000,000.
  if (CapTokens >= 0) budget = std::min(budget, CapTokens == 0 ? int64_t(3000000) : CapTokens);
  // With a budget of 200,000, 50,000 used and 3 helpers, each gets 50,000. With 10,000 used and
  // one helper, 190,000 is held at 100,000. An overspent budget gives a negative quotient, which
  // is raised to 1.
  const int64_t share = std::clamp<int64_t>((budget - st.tokens) / count, 1, kMaxShare);

  // The calls are copied first: recording each intent changes the state.
  const std::vector<ToolCall> calls(st.pending.begin(), st.pending.begin() + count);
  std::vector<ChildTask> batch;
  for (const ToolCall& call : calls) {
    ChildTask c;
    (void)spawnArgs(call.function.arguments, batch, c);  // the batch was formed from passing calls
    if (c.MaxTokens <= 0 || c.MaxTokens > share) c.MaxTokens = share;
    c.Call = call.id;
    // The ID and keys are drawn once and go into the intent with the rest of the record, so a
    // later run starts the helper with the same ones.
    c.ID = randHex(12);
    c.Master = randHex(32);
    auto key = NewSealKey();
    if (!key) return key.error();
    c.Reply = key->Bytes();
    // Recording it adds the helper to the state's spawns and counts it, as replay does.
    BASE_RETURN_IF_ERROR(
        record(ctx, st, "intent", intentBody{call.id, base::json::Canonical(c.toJSON()), "spawn"}.toJSON()));
    batch.push_back(std::move(c));
  }
  // By now each helper of the batch is in the journal and none has been started, so a run that
  // ends here leaves a record from which the same helpers can be started.
  BASE_RETURN_IF_ERROR(hook("intent"));
  return startChildren(ctx, st);
}

// Serves the first start and any repeat. It goes through all of st.spawns each time, so if one
// start fails, the next attempt also repeats those that succeeded.
base::Result<Result> Runner::startChildren(const base::Context& ctx, state& st) {
  for (const ChildTask& c : st.spawns) {
    // Files that cannot be gathered now (moved or grown since the call) are not sent.
    std::vector<TaskFile> files = childFiles(c.Files).value_or(std::vector<TaskFile>{});
    if (auto ok = Spawner->Start(ctx, c, childManifest(*st.manifest, c), files); !ok) {
      return base::Wrapf(ok.error(), "starting helper {}: {}", c.Name, ok.error().message());
    }
  }
  return waiting(st);
}

Result Runner::waiting(const state& st) const {
  Result r;
  r.Status = "waiting";
  r.Steps = st.steps;
  r.Tokens = st.tokens;
  r.CallID = waitKeyOf(st);
  for (const ChildTask& c : st.spawns) r.Children.push_back(c.ID);
  return r;
}

// Returns a result when the task must go on waiting, and an empty optional once the helpers are
// collected and the loop can carry on.
base::Result<std::optional<Result>> Runner::endSpawns(const base::Context& ctx, state& st) {
  // Without a spawner the key does not matter: there is nothing to wait for, and each call is
  // answered with a failure below.
  if (Spawner && Woken != waitKeyOf(st)) {
    auto r = startChildren(ctx, st);
    if (!r) return r.error();
    return std::optional<Result>(std::move(*r));
  }
  struct answer {
    ExecResult result;
    int64_t tokens = 0;
  };
  // A copy, because recording each result takes its helper out of st.spawns.
  const std::vector<ChildTask> children = st.spawns;
  std::vector<answer> answers;
  // Each answer is fetched before the first one is recorded. If a fetch fails, the function
  // returns with no tool entry written, and the batch can be collected again.
  for (const ChildTask& c : children) {
    if (!Spawner) {
      answers.push_back({{.Output = "helpers cannot run on this machine", .ExitCode = -1}});
      continue;
    }
    auto got = Spawner->Result(ctx, c);
    if (!got) return base::Wrapf(got.error(), "helper {}: {}", c.Name, got.error().message());
    // A helper that never ended or reports a negative count adds no tokens.
    const int64_t tokens = *got && (*got)->Tokens > 0 ? (*got)->Tokens : 0;
    answers.push_back({helperResult(*got, c), tokens});
  }
  // Taken after helperResult has written the helpers' files, so the snapshot contains them. The
  // results of the batch share it.
  auto snap = Disk->Snapshot(ctx);
  if (!snap) return snap.error().wrap("snapshot");
  for (size_t i = 0; i < children.size(); ++i) {
    // Recording the result adds the tokens, appends the tool message and drops the call
    // from pending and the helper from spawns, as replay does.
    toolBody tb{.call_id = children[i].Call, .result = answers[i].result, .snapshot = *snap, .tokens = answers[i].tokens};
    BASE_RETURN_IF_ERROR(record(ctx, st, "tool", tb.toJSON()));
  }
  st.snapshot = *snap;
  st.dangling.clear();
  st.spawns.clear();
  BASE_RETURN_IF_ERROR(hook("helpers-done"));
  return std::optional<Result>();
}

// Writes the helper's files into the workspace and builds the text the model reads. An empty
// `result` means the helper did not end in time.
ExecResult Runner::helperResult(const std::optional<TaskResult>& result, const ChildTask& child) {
  if (!result) return {.Output = fmt::format("helper {} did not finish in time", child.Name), .ExitCode = 1};
  std::vector<std::string> written;
  for (const TaskFile& f : result->Files) {
    std::string_view name = f.Name;
    // "output/report.md" from helper w1 lands at helpers/w1/report.md. The path check follows the
    // cut, so it judges the name that is really used.
    if (name.substr(0, 7) == "output/") name.remove_prefix(7);
    if (!safeRel(name)) continue;
    const std::string path = fmt::format("helpers/{}/{}", child.Name, name);
    // A file that cannot be written is left out of the list, and the answer is still delivered.
    if (writeNested(Disk->dir(), path, f.Data)) written.push_back(path);
  }
  std::string out = fmt::format("helper {} ended: {}\n", child.Name, result->State);
  if (!result->Error.empty()) out += fmt::format("error: {}\n", result->Error);
  if (!written.empty()) out += fmt::format("its files: {}\n", fmt::join(written, ", "));
  if (!result->Text.empty()) out += fmt::format("its answer:\n{}", result->Text);
  // The exit code follows Error, not State.
  return {.Output = std::move(out), .ExitCode = result->Error.empty() ? 0 : 1};
}

// Finds the reason a spawn call was not taken into a batch by repeating the checks of spawnBatch.
// The batch passed is empty, so a name clash is not reported here; if no check fails, the general
// refusal at the end is used.
std::string Runner::spawnRefusal(const state& st, const ToolCall& call) const {
  if (st.children >= kMaxHelpers) {
    return fmt::format("this run has started {} helpers, the most it may; do the rest yourself", kMaxHelpers);
  }
  ChildTask c;
  if (std::string refusal = spawnArgs(call.function.arguments, {}, c); !refusal.empty()) return refusal;
  if (auto files = childFiles(c.Files); !files) return files.error().message();
  return "the helper could not start; do this part yourself";
}

}  // namespace agent
