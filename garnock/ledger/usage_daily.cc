// The daily usage journal: its lines, written after the save that holds their charge, and
// read back whole for the reports.
#include "garnock/ledger/usage_daily.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/append_lines.h"
#include "garnock/ledger/day_lines.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// 16 << 20 is 16,777,216; readDaily passes it on as the line limit.
constexpr size_t kMaxDailyLine = 16 << 20;

}  // namespace

// Keys come out in the order of these calls and the test compares the written line byte for byte,
// so moving a call changes the file format.
ordered_json DailyLine::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "at", At);
  Put(o, "tenant", Tenant);
  Put(o, "model", Model);
  Put(o, "request", Request);
  PutUnlessEmpty(o, "node", Node);
  PutUnlessEmpty(o, "in", In);
  PutUnlessEmpty(o, "out", Out);
  PutUnlessEmpty(o, "images", Images);
  PutUnlessEmpty(o, "video_s", VideoS);
  PutUnlessEmpty(o, "audio_s", AudioS);
  PutUnlessEmpty(o, "cached", Cached);
  PutUnlessEmpty(o, "level", Level);
  PutUnlessEmpty(o, "charged", Charged);
  PutUnlessEmpty(o, "prepaid", Prepaid);
  PutUnlessEmpty(o, "node_org", NodeOrg);
  PutUnlessEmpty(o, "tenant_org", TenantOrg);
  PutUnlessEmpty(o, "self_use", SelfUse);
  return o;
}

// Mirrors ToJSON key for key. A field added there needs its key here too, or it reaches the file
// but is lost to the reports.
void DailyLine::ReadJSON(const base::json::Reader& r) {
  r.get("day", Day);
  r.get("at", At);
  r.get("tenant", Tenant);
  r.get("model", Model);
  r.get("request", Request);
  r.get("node", Node);
  r.get("in", In);
  r.get("out", Out);
  r.get("images", Images);
  r.get("video_s", VideoS);
  r.get("audio_s", AudioS);
  r.get("cached", Cached);
  r.get("level", Level);
  r.get("charged", Charged);
  r.get("prepaid", Prepaid);
  r.get("node_org", NodeOrg);
  r.get("tenant_org", TenantOrg);
  r.get("self_use", SelfUse);
}

// Day is cut from the same `at` that fills At, so the two cannot disagree: 2025-12-06T05:46:40Z
// gives 2025-12-06.
DailyLine dailyLineOf(base::Time at, double charged, double prepaid, const Usage& u) {
  DailyLine l{.Day = dayOf(at), .At = at, .Tenant = u.Tenant, .Model = u.Model, .Request = u.RequestID,
              .Node = u.NodeID, .In = u.InputTokens, .Out = u.OutputTokens, .Images = u.Images,
              .VideoS = u.VideoSeconds, .AudioS = u.AudioSeconds, .Charged = charged, .Prepaid = prepaid};
  // Both ends count as valid: with 100 input tokens, 0 and 100 are kept, while 500 leaves Cached
  // unset.
  if (u.CachedTokens && *u.CachedTokens >= 0 && *u.CachedTokens <= u.InputTokens) l.Cached = u.CachedTokens;
  return l;
}

// Level and organisations are looked up when the charge is made and stored in the line, so a later
// catalogue change does not alter days already written.
DailyLine Controller::dailyLineLocked(base::Time now, double charged, double prepaid, const Usage& u) {
  DailyLine l = dailyLineOf(now, charged, prepaid, u);
  l.Level = levelOfLocked(u.Model);
  orgsOfUsageLocked(l, now);
  return l;
}

// An entry named exactly `model` decides even when its level is empty; a level from an entry that
// merely serves the model is not used then.
std::string Controller::levelOfLocked(const std::string& model) const {
  for (const CatalogModel& m : Catalog) {
    if (m.Name == model) return m.Level;
  }
  // Reached only when no entry has that name. Entries without a level are passed over so that a
  // later one serving the model can supply it.
  for (const CatalogModel& m : Catalog) {
    if (!m.Level.empty() && std::find(m.Serves.begin(), m.Serves.end(), model) != m.Serves.end()) return m.Level;
  }
  return "";
}

// An empty StatePath gives an empty path, which turns dailyAppend into a no-op.
std::string Controller::dailyPath() const { return StatePath.empty() ? std::string() : StatePath + ".usage.jsonl"; }

void Controller::dailyWrite(const DailyLine& line) { dailyWriteAll({line}); }

void Controller::dailyWriteAll(const std::vector<DailyLine>& lines) { dailyAppend(dailyText(lines)); }

// The last line gets its newline too, so the next append starts on a fresh line.
std::string Controller::dailyText(const std::vector<DailyLine>& lines) {
  std::string text;
  for (const DailyLine& line : lines) {
    text += base::json::Canonical(line.ToJSON());
    text += '\n';
  }
  return text;
}

// Returns nothing: a failure is logged and the lines are dropped, while the charge stands.
void Controller::dailyAppend(const std::string& text) {
  const std::string path = dailyPath();
  if (path.empty() || text.empty()) return;
  // dmu guards dfile and dpath and stays held through the write, so the texts of two batches do
  // not mix.
  std::lock_guard lock(dmu);
  if (dfile < 0 || dpath != path) {
    if (dfile >= 0) ::close(dfile);
    dfile = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (dfile < 0) {
      base::log::Error("daily usage file not writable",
                       {{"path", path}, {"err", fmt::format("open {}: {}", path, base::ErrnoText(errno))}});
      // dfile is negative here, so the next append tries to open the file again.
      dpath.clear();
      return;
    }
    dpath = path;
  }
  if (auto r = appendAll(dfile, text, path); !r) base::log::Error("daily usage write failed", {{"err", r.error()}});
}

// Unlike the append, a read failure goes back to the caller, and the report answers 400 for it.
base::Result<void> Controller::readDaily(const std::function<void(const DailyLine&)>& f) {
  return readDayLines<DailyLine>(dailyPath(), "daily usage file", kMaxDailyLine, f);
}

}  // namespace garnock
