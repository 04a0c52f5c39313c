// The line protocol between the desktop program and its client core: one command per
// line on the core's standard input and output, a keyword and its arguments joined by
// single blanks. Both sides read lines with LineReader and compare keywords exactly
// (case matters) after trimming white space; a line of no known kind is ignored.
//
// The core reads the desktop program's lines (ParseAppLine) and writes its own; the
// desktop program does the opposite (ParseCoreLine, and the *Line writers below).
//
//   client::LineReader in(fd);
//   while (auto line = in.Next()) {
//     client::AppLine l = client::ParseAppLine(*line);
//     if (l.kind == client::AppLine::kDone) ...
//   }
//   in.DiscardRest();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/update/update_view.h"

namespace client {

// Core to desktop program.
inline constexpr std::string_view kLinePage = "page";                // the page address
inline constexpr std::string_view kLineAutoUpdate = "auto-update";   // "on" or "off"
inline constexpr std::string_view kLineHealthOK = "health-ok";
inline constexpr std::string_view kLineNotify = "notify";            // a notification record
inline constexpr std::string_view kLineCoreUpdated = "core-updated"; // a version
inline constexpr std::string_view kLineUpdate = "update";            // "check"/"install", number
inline constexpr std::string_view kLineDrainBusy = "drain-busy";     // the active count
inline constexpr std::string_view kLineDrainReady = "drain-ready";
// Desktop program to core.
inline constexpr std::string_view kLineUpdateView = "update-view";      // a status record
inline constexpr std::string_view kLineUpdateDone = "update-done";      // number, status record
inline constexpr std::string_view kLineUpdateStaged = "update-staged";  // a staged update record
inline constexpr std::string_view kLineUpdateDrain = "update-drain";
inline constexpr std::string_view kLineUpdateDrainCancel = "update-drain-cancel";

// The longest line either side reads, without its line feed.
inline constexpr size_t kMaxLine = 1 << 20;

// Reads whole lines from a file descriptor, each with white space removed at both ends.
// It reads 64 KiB at a time and holds at most kMaxLine bytes of an unfinished line.
class LineReader {
 public:
  enum class Stop { kNone, kEnd, kError, kTooLong };
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; nothing once reading has stopped (at the end of the input, on a read
  // error, or at a line longer than kMaxLine), and after that always nothing.
  std::optional<std::string> Next();
  Stop stopped() const { return stop_; }
  // Reads and drops everything up to the end of the input, so the writer never blocks on
  // a full pipe and its closing can still be seen.
  void DiscardRest();

 private:
  const int fd_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no line feed from start_ up to here
  Stop stop_ = Stop::kNone;
};

// A newer build staged by the desktop program.
struct StagedUpdate {
  std::string Version;
  std::string Notes;
  void ReadJSON(const base::json::Reader& r);
};

// A line of the desktop program, as the core acts on it.
struct AppLine {
  enum Kind { kIgnored, kView, kDone, kStaged, kDrain, kDrainCancel };
  Kind kind = kIgnored;
  uint64_t number = 0;  // kDone
  UpdateView view;      // kView, kDone
  StagedUpdate staged;  // kStaged, with a version
};
// `line` is already trimmed. A record that does not decode, a number that is not a decimal
// unsigned 64-bit one and a staged record without a version make the line kIgnored.
AppLine ParseAppLine(std::string_view line);

// A line of the core, as the desktop program acts on it.
struct CoreLine {
  enum Kind { kIgnored, kPage, kAutoUpdate, kHealthOK, kNotify, kCoreUpdated, kUpdate, kDrainBusy, kDrainReady };
  Kind kind = kIgnored;
  std::string text;     // kPage: the address; kCoreUpdated: the version; kUpdate: "check" or "install"
  bool on = false;      // kAutoUpdate
  uint64_t number = 0;  // kUpdate: the request; kDrainBusy: the active count
  std::string title, body;  // kNotify
};
CoreLine ParseCoreLine(std::string_view line);

// The desktop program's lines, without their line feed.
std::string UpdateViewLine(const UpdateView& v);
std::string UpdateDoneLine(uint64_t number, const UpdateView& v);
std::string UpdateStagedLine(const StagedUpdate& s);

}  // namespace client
