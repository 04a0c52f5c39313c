// Structured log records in one text line each, on standard error by default:
//
//   2026/12/15 04:24:00 INFO controller listening addr=:18000 nodes=3
//   2026/12/15 04:24:01 ERROR id err="open node.key: permission denied"
//
// The local date and time, the level, the message as it is, then key=value attributes in
// the order given. A key or value that would not read back bare (empty, with a blank, "=",
// a quote, a control or non-printing character, invalid UTF-8) is written quoted with Go's
// %q escapes. Attributes are typed: strings, integers, floats, booleans, durations ("10m0s"),
// errors (their message) and times (RFC 3339).
//
//   base::log::Info("controller listening", {{"addr", addr}, {"nodes", n}});
//   base::log::Error("id", {{"err", r.error()}});
//
// Never pass a secret (a key, a token, a password) as a value: there is no redaction.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace base::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelText(Level level);

// An attribute's value. Strings are borrowed: a Value lives only as long as the call that
// logs it.
class Value {
 public:
  Value(std::string_view s) : v_(s) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(bool b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = int64_t(n);
    } else {
      v_ = uint64_t(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(base::Duration d) : v_(d.String()) {}
  Value(const base::Error& e) : v_(std::string_view(e.message())) {}
  Value(base::Time t) : v_(t.RFC3339()) {}

  // The value's text before any quoting.
  std::string Text() const;

 private:
  std::variant<std::string_view, std::string, int64_t, uint64_t, double, bool> v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// "k=v", with the key and the value quoted when they need it.
std::string FormatAttr(const Attr& attr);

class Logger {
 public:
  // Receives one whole record, line feed included, per call; calls never overlap.
  using Sink = std::function<void(std::string_view record)>;

  // Standard error, level INFO, the system clock.
  Logger();
  explicit Logger(Sink sink, Level min = Level::kInfo, const Clock& clock = SystemClock());

  void SetSink(Sink sink);
  void SetLevel(Level min);
  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, Attrs attrs = {});
  void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  mutable std::mutex mu_;
  Sink sink_;
  Level min_;
  const Clock* clock_;
};

// The process-wide logger that the functions below write to.
Logger& Default();

inline void Debug(std::string_view msg, Attrs attrs = {}) { Default().Debug(msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Default().Info(msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Default().Warn(msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Default().Error(msg, attrs); }
inline void SetLevel(Level min) { Default().SetLevel(min); }

// A sink that writes each record to the file descriptor with as few write(2) calls as the
// descriptor takes (one for any record a pipe or terminal accepts whole).
Logger::Sink FdSink(int fd);

}  // namespace base::log
