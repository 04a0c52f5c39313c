/*
 * Keeps the updater's state in a JSON file that is read leniently and replaced as a whole.
 * ModifyUpdateState is the path for changes: it takes a lock, reads the current state, lets a
 * callback edit it and writes it back if the callback says so. MarkUpdatePending goes through it,
 * while the bad-version helpers work only on a state in memory. Calling ReadUpdateState and
 * WriteUpdateState directly takes no lock.
 */
#include "desktop/update/state_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "client/update/record_lock.h"
#include "base/json_unique.h"

namespace desktop {
namespace {

// An absent or null field leaves the default in place and counts as success. False means a value
// of the wrong type, which makes decode reject the whole file.
bool readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<ShellUpdateState> decode(std::string_view text) {
  auto j = base::json::ParseUniqueObject(text);
  if (!j) return std::nullopt;
  ShellUpdateState s;
  if (!readText(*j, "pending_version", s.pendingVersion) || !readText(*j, "previous_version", s.previousVersion) ||
      !readText(*j, "started_at", s.startedAt) || !readText(*j, "install_id", s.installId))
    return std::nullopt;
  if (auto it = j->find("attempts"); it != j->end() && !it->is_null()) {
    // Negative numbers and fractions are not unsigned in the parser's terms and are refused. The
    // upper limit matters because the cast would turn 4294967296 into 0 attempts.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    s.attempts = static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (auto it = j->find("bad_versions"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      s.badVersions.push_back(v.get<std::string>());
    }
  }
  return s;
}

// "update-state.json" → "update-state.json.tmp": the extension replaced by "json.tmp".
std::string tempPath(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.d/state" becomes "/a.d/state.json.tmp"
  // and not "/a.json.tmp".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".json.tmp";
  return path.substr(0, dot) + ".json.tmp";
}

}  // namespace

ShellUpdateState ReadUpdateState(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  // The caller cannot tell a missing file from an unreadable or malformed one; all give the
  // default state.
  if (!text) return {};
  return decode(*text).value_or(ShellUpdateState{});
}

base::Result<void> WriteUpdateState(const std::string& path, const ShellUpdateState& s) {
  size_t slash = path.rfind('/');
  // A bare file name has no parent to create, and a slash at position 0 means that the parent is
  // the root.
  if (slash != std::string::npos && slash > 0)
    if (auto ok = base::fs::MkdirAll(path.substr(0, slash), 0700); !ok) return ok.error();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pending_version"] = s.pendingVersion;
  j["previous_version"] = s.previousVersion;
  j["attempts"] = s.attempts;
  j["bad_versions"] = s.badVersions;
  j["started_at"] = s.startedAt;
  if (!s.installId.empty()) j["install_id"] = s.installId;
  // The replace handler substitutes invalid UTF-8, where the default handler would throw.
  std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string tmp = tempPath(path);
  if (auto ok = base::fs::WriteAtomic(tmp, text, 0600); !ok) return ok.error();
  // The temporary file lies in the target's directory, so the rename stays on one file system and
  // readers see either the old content or the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which could overwrite errno.
    base::Error err = base::Errorf("rename {}: {}", path, base::ErrnoText(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return base::Ok();
}

base::Result<void> ModifyUpdateState(const std::string& path, const std::function<bool(ShellUpdateState&)>& change) {
  auto lock = client::RecordLock::Take(path);
  if (!lock) return lock.error();
  // Reading under the lock keeps two callers of this function from starting with the same state
  // and losing one of the changes.
  ShellUpdateState s = ReadUpdateState(path);
  // Returning false drops whatever the callback did to s and leaves the file untouched.
  if (!change(s)) return base::Ok();
  return WriteUpdateState(path, s);
}

bool IsBadVersion(const ShellUpdateState& s, std::string_view version) {
  return std::find(s.badVersions.begin(), s.badVersions.end(), version) != s.badVersions.end();
}

void AddBadVersion(ShellUpdateState& s, std::string_view version) {
  // An empty version is never recorded, and a repeated one is not added twice.
  if (version.empty() || IsBadVersion(s, version)) return;
  s.badVersions.emplace_back(version);
}

std::string Sha256Hex(std::string_view bytes) { return base::HexEncode(base::crypto::SHA256(bytes)); }

base::Result<std::string> Sha256File(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) return data.error();
  return Sha256Hex(*data);
}

void MarkUpdatePending(const std::string& dataDir, std::string_view running, std::string_view newVersion,
                       int64_t nowUnixSeconds) {
  (void)ModifyUpdateState(base::fs::Join(dataDir, "update-state.json"), [&](ShellUpdateState& s) {
    // Only these four fields are reset; the bad versions and the install id carry over from the
    // state just read.
    s.previousVersion = running;
    s.pendingVersion = newVersion;
    s.attempts = 0;
    s.startedAt = std::to_string(std::max<int64_t>(nowUnixSeconds, 0));
    return true;
  });
}

}  // namespace desktop
