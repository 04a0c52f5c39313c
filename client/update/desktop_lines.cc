/*
 * Cuts the bytes of a file descriptor into trimmed lines, turns lines into typed commands, and
 * writes the lines of the other direction. LineReader::Next hands out one line per call from a
 * buffer it refills when no complete line is left. ParseAppLine and ParseCoreLine match the
 * keyword and decode the rest; they fill the result only after every part has been accepted, so a
 * line that fails halfway comes back as kIgnored with its other fields untouched.
 */
#include "client/update/desktop_lines.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace client {
namespace {

constexpr size_t kChunk = 64 << 10;

// Decimal digits only: no sign, no prefix, no blanks.
std::optional<uint64_t> decimalUint(std::string_view s) {
  // Without this an empty text would pass as 0.
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, as n * 10 + d could wrap. For 18446744073709551616 the last step
    // has n = 1844674407370955161 and d = 6; the limit is then 1844674407370955160, so it is
    // refused. With a last digit of 5 the limit equals n and the largest value passes.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The text behind `keyword` and one blank, when the line starts so.
std::optional<std::string_view> after(std::string_view line, std::string_view keyword) {
  // The length test comes first because it keeps the index in range. Asking for the blank tells
  // keywords with a common beginning apart: "update-view {}" is no "update" line, since a hyphen
  // follows.
  if (line.size() <= keyword.size() || !line.starts_with(keyword) || line[keyword.size()] != ' ') return std::nullopt;
  return line.substr(keyword.size() + 1);
}

}  // namespace

std::optional<std::string> LineReader::Next() {
  while (stop_ == Stop::kNone) {
    // Starts where the last search ended, so a long line that arrives in many pieces is not
    // searched from its beginning each time.
    const size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // Leaves the loop with stop_ still kNone, which the code behind the loop takes as the sign
      // of a line too long.
      if (nl - start_ > kMaxLine) break;
      std::string line(base::TrimSpace(std::string_view(buf_).substr(start_, nl - start_)));
      // Only the positions move here. The used bytes are erased before the next read, once for all
      // the lines of a chunk.
      start_ = scanned_ = nl + 1;
      return line;
    }
    scanned_ = buf_.size();
    // A line of exactly kMaxLine bytes may still wait for its line feed; one byte more ends the
    // reading.
    if (buf_.size() - start_ > kMaxLine) break;
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    char chunk[kChunk];
    ssize_t n;
    do n = ::read(fd_, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      buf_.append(chunk, size_t(n));
      continue;
    }
    // After a read error the unfinished line is not handed out. At the end of the input it is, and
    // the call after that returns nothing because stop_ is already set.
    stop_ = n == 0 ? Stop::kEnd : Stop::kError;
    // The last line may lack its line feed.
    if (n == 0 && buf_.size() > start_) {
      std::string line(base::TrimSpace(std::string_view(buf_).substr(start_)));
      buf_.clear();
      return line;
    }
    return std::nullopt;
  }
  if (stop_ == Stop::kNone) {
    stop_ = Stop::kTooLong;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(buf_);
  }
  return std::nullopt;
}

void LineReader::DiscardRest() {
  // Otherwise this blocks until the writer closes its end or a read fails.
  if (stop_ == Stop::kEnd) return;
  char sink[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd_, sink, sizeof sink);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void StagedUpdate::ReadJSON(const base::json::Reader& r) {
  r.get("version", Version);
  r.get("notes", Notes);
}

AppLine ParseAppLine(std::string_view line) {
  AppLine out;
  if (line == kLineUpdateDrain) {
    out.kind = AppLine::kDrain;
  } else if (line == kLineUpdateDrainCancel) {
    out.kind = AppLine::kDrainCancel;
  } else if (auto rest = after(line, kLineUpdateView)) {
    auto v = DecodeUpdateView(*rest);
    if (!v) return out;
    out.kind = AppLine::kView;
    out.view = std::move(*v);
  } else if (auto rest = after(line, kLineUpdateDone)) {
    const size_t blank = rest->find(' ');
    // Without a blank, substr takes the whole rest, so the number in "update-done 7" is still read
    // and it is the missing record that fails.
    auto n = decimalUint(rest->substr(0, blank));
    if (!n) return out;
    // No blank leaves an empty record, which does not decode.
    auto v = DecodeUpdateView(blank == std::string_view::npos ? std::string_view() : rest->substr(blank + 1));
    if (!v) return out;
    out.kind = AppLine::kDone;
    out.number = *n;
    out.view = std::move(*v);
  } else if (auto rest = after(line, kLineUpdateStaged)) {
    StagedUpdate s;
    if (!base::json::Decode(*rest, s) || s.Version.empty()) return out;
    out.kind = AppLine::kStaged;
    out.staged = std::move(s);
  }
  return out;
}

CoreLine ParseCoreLine(std::string_view line) {
  CoreLine out;
  if (line == kLineHealthOK) {
    out.kind = CoreLine::kHealthOK;
  } else if (line == kLineDrainReady) {
    out.kind = CoreLine::kDrainReady;
  } else if (auto rest = after(line, kLinePage)) {
    out.kind = CoreLine::kPage;
    out.text = *rest;
  } else if (auto rest = after(line, kLineAutoUpdate)) {
    if (*rest != "on" && *rest != "off") return out;
    out.kind = CoreLine::kAutoUpdate;
    out.on = *rest == "on";
  } else if (auto rest = after(line, kLineCoreUpdated)) {
    out.kind = CoreLine::kCoreUpdated;
    out.text = *rest;
  } else if (auto rest = after(line, kLineDrainBusy)) {
    auto n = decimalUint(*rest);
    if (!n) return out;
    out.kind = CoreLine::kDrainBusy;
    out.number = *n;
  } else if (auto rest = after(line, kLineUpdate)) {
    const size_t blank = rest->find(' ');
    if (blank == std::string_view::npos) return out;
    std::string_view what = rest->substr(0, blank);
    auto n = decimalUint(rest->substr(blank + 1));
    // Both parts must hold: "update upgrade 4" has a good number but no known word, and is
    // ignored.
    if ((what != "check" && what != "install") || !n) return out;
    out.kind = CoreLine::kUpdate;
    out.text = what;
    out.number = *n;
  } else if (auto rest = after(line, kLineNotify)) {
    struct note {
      std::string title, body;
      void ReadJSON(const base::json::Reader& r) {
        r.get("title", title);
        r.get("body", body);
      }
    } n;
    if (!base::json::Decode(*rest, n)) return out;
    out.kind = CoreLine::kNotify;
    out.title = std::move(n.title);
    out.body = std::move(n.body);
  }
  return out;
}

std::string UpdateViewLine(const UpdateView& v) {
  return std::string(kLineUpdateView) + " " + EncodeUpdateView(v);
}

std::string UpdateDoneLine(uint64_t number, const UpdateView& v) {
  return std::string(kLineUpdateDone) + " " + std::to_string(number) + " " + EncodeUpdateView(v);
}

std::string UpdateStagedLine(const StagedUpdate& s) {
  return std::string(kLineUpdateStaged) + " " +
         base::json::Canonical(nlohmann::ordered_json{{"version", s.Version}, {"notes", s.Notes}});
}

}  // namespace client
