// The reconciliation file: appended after the save that holds the change each line
// describes, and read whole by the organisation report.
#include "garnock/ledger/recon_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/day_lines.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;

// 16 << 20 is 16,777,216 bytes, the line limit that readRecon hands to the reader.
constexpr size_t kMaxReconLine = 16 << 20;

// O_APPEND places each write at the current end of the file, and the line with its line feed goes
// out in one call. A write interrupted by a signal before any byte went out is repeated.
base::Result<void> appendLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Copied before close, which may change errno.
  const int writeErr = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("write {}: {}", path, base::ErrnoText(writeErr));
  if (size_t(n) != line.size()) return base::Errorf("write {}: short write", path);
  return base::Ok();
}

}  // namespace

nlohmann::ordered_json ReconLine::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  Put(o, "kind", Kind);
  Put(o, "day", Day);
  Put(o, "node", Node);
  PutUnlessEmpty(o, "org", Org);
  PutUnlessEmpty(o, "requests", Requests);
  PutUnlessEmpty(o, "verified", Verified);
  PutUnlessEmpty(o, "disputed", Disputed);
  PutUnlessEmpty(o, "unmatched", Unmatched);
  PutUnlessEmpty(o, "ledger_only", LedgerOnly);
  Put(o, "at", At);
  return o;
}

// The keys must stay the same as in ToJSON, or written lines would no longer be read back in full.
void ReconLine::ReadJSON(const base::json::Reader& r) {
  r.get("kind", Kind);
  r.get("day", Day);
  r.get("node", Node);
  r.get("org", Org);
  r.get("requests", Requests);
  r.get("verified", Verified);
  r.get("disputed", Disputed);
  r.get("unmatched", Unmatched);
  r.get("ledger_only", LedgerOnly);
  r.get("at", At);
}

// Empty when the controller has no state file; reconWrite and holdReconLocked then do nothing.
std::string Controller::reconPath() const { return StatePath.empty() ? std::string() : StatePath + ".recon.jsonl"; }

// A failure is logged and not returned, so the caller carries on without the record.
void Controller::reconWrite(const ReconLine& line) {
  const std::string path = reconPath();
  if (path.empty()) return;
  if (auto ok = appendLine(path, base::json::Canonical(line.ToJSON()) + "\n"); !ok) {
    base::log::Error("recon record not written", {{"path", path}, {"err", ok.error()}});
  }
}

// Only queues the line, so that it can be written after the save holding its change. Without a
// state file nothing is queued.
void Controller::holdReconLocked(ReconLine line) {
  if (reconPath().empty()) return;
  heldRecon.push_back(std::move(line));
}

base::Result<void> Controller::readRecon(const std::function<void(const ReconLine&)>& f) {
  return readDayLines<ReconLine>(reconPath(), "recon file", kMaxReconLine, f);
}

}  // namespace garnock
