/*
 * Reports whether a model has an active harness and flips it by editing the user's list of
 * profiles on disk. A switch reads the whole list, drops the model's earlier "off" entry, puts a
 * new one in front when switching off, and replaces or deletes the file, under one lock from start
 * to end.
 */
#include "client/harness/harness_switch.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"

namespace client {
namespace {

using ojson = nlohmann::ordered_json;

// Two switches at once would each rewrite the whole file and one entry would be lost.
std::mutex switchMu;

// A score does not count as a value, but a temperature or min_p of 0 does, since the test is for
// presence.
bool hasValues(const HarnessProfile& p) {
  return p.Off || p.Temperature || p.TopP || p.TopK || p.MinP || !p.Thinking.empty() || !p.SystemAppend.empty() ||
         !p.LoRA.empty();
}

}  // namespace

ojson harnessView(const std::vector<HarnessProfile>& local, const LocalModel& model) {
  const HarnessProfile p = pickProfile(local, model);
  const bool has = hasValues(p);
  ojson j{{"has", has}, {"on", has && !p.Off}};
  if (p.Score && !p.Off) {
    j["score"] = {{"suite", p.Score->Suite}, {"train", p.Score->Train}, {"held", p.Score->Held},
                  {"base_train", p.Score->BaseTrain}, {"base_held", p.Score->BaseHeld}};
  }
  return j;
}

bool isOffLine(const std::string& name, const HarnessProfile& p) {
  return p.Off && p.Match.size() == 1 && p.SHA256.empty() && p.Match[0] == lowerASCII(name);
}

base::Result<void> setHarnessOff(const std::string& dataDir, const std::string& name, bool off) {
  std::lock_guard lock(switchMu);
  const std::string path = base::fs::Join(dataDir, "harness-local.json");
  ojson list = ojson::array();
  // A missing file counts as an empty list; another read error returns before anything is written.
  if (auto text = base::fs::ReadFile(path); text) {
    list = base::json::ParseLooseOrdered(*text);
    if (!list.is_array()) return base::Error(std::string(kHarnessNotList));
  } else if (!text.error().is(base::fs::ErrNotExist)) {
    return text.error();
  }
  ojson kept = ojson::array();
  // It goes first because the earlier of two equally long fragments wins, and no fragment found in
  // the name can be longer than the whole name.
  if (off) kept.push_back({{"match", ojson::array({lowerASCII(name)})}, {"off", true}});
  for (const ojson& e : list) {
    auto p = profileFromJSON(e);
    if (p && isOffLine(name, *p)) continue;
    // Keeps the JSON as read, not the parsed profile, so fields the parser does not know survive.
    kept.push_back(e);
  }
  if (kept.empty()) {
    if (auto r = base::fs::Remove(path); !r && !r.error().is(base::fs::ErrNotExist)) return r.error();
    return {};
  }
  return base::fs::WriteAtomic(path, kept.dump(2), 0600, "harness-local.json.tmp");
}

}  // namespace client
