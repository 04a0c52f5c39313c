// The two records through which a client and its successor app meet in the data folder:
// "moving.json" while a hand-over is under way, "moved.json" once it is done. Each is
// written to "<name>.tmp" and renamed into place, so the other process reads the old or
// the new record, never a mix; a record that cannot be read counts as absent.
//
//   if (auto ok = writeMoving(data, {.Exe = app, .At = clock.Now()}); !ok) return ok.error();
//   if (auto m = readMoving(data); m && m->Ready) ...   // the successor's core came up
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace base::json {
class Reader;
}

namespace client {

inline constexpr const char* kMovingFile = "moving.json";
inline constexpr const char* kMovedFile = "moved.json";

struct movingRecord {
  std::string Exe;  // the successor app's program
  base::Time At;    // when the hand-over began
  bool Ready = false;  // its core has started
  void ReadJSON(const base::json::Reader& r);
};

struct movedRecord {
  std::string Name;
  std::string Version;
  std::string Exe;
  std::string From;  // the program that handed over
  base::Time At;
  bool Cleaned = false;  // the old install is gone
  void ReadJSON(const base::json::Reader& r);
};

std::optional<movingRecord> readMoving(const std::string& dataDir);
base::Result<void> writeMoving(const std::string& dataDir, const movingRecord& rec);
// Absent as well when it names no program.
std::optional<movedRecord> readMoved(const std::string& dataDir);
base::Result<void> writeMoved(const std::string& dataDir, const movedRecord& rec);

// Both paths exist and are one file (one device and inode), however they are spelled.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace client
