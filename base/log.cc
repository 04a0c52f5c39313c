/*
 * Turns a level, a message and attributes into one text line and hands it to a sink. Logger::Log
 * drops records below the minimum level, builds the line without the mutex, then calls the sink
 * under it, so records arrive one at a time. The same mutex guards changes of sink and level.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>

#include "base/strconv.h"

namespace base::log {
namespace {

// Whether `s` must be quoted to read back as one bare word.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == ' ' || d.rune == '=' || d.rune == '"') return true;
    // Size 1 marks a byte that is not valid UTF-8; a real U+FFFD in the text takes three bytes and
    // gets past this test.
    if (d.rune == kRuneError && d.size == 1) return true;
    if (!IsPrint(d.rune)) return true;
    s.remove_prefix(size_t(d.size));
  }
  return false;
}

void appendMaybeQuoted(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v_);
}

std::string FormatAttr(const Attr& attr) {
  std::string out;
  appendMaybeQuoted(out, attr.key);
  out += '=';
  appendMaybeQuoted(out, attr.value.Text());
  return out;
}

Logger::Sink FdSink(int fd) {
  return [fd](std::string_view record) {
    while (!record.empty()) {
      // write may take only part of the record, so the loop goes on with the rest.
      ssize_t n = ::write(fd, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log
      }
      record.remove_prefix(size_t(n));
    }
  };
}

Logger::Logger() : Logger(FdSink(STDERR_FILENO)) {}

// Only the clock's address is kept, so the clock must outlive the logger.
Logger::Logger(Sink sink, Level min, const Clock& clock) : sink_(std::move(sink)), min_(min), clock_(&clock) {}

void Logger::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::SetLevel(Level min) {
  std::lock_guard lock(mu_);
  min_ = min;
}

bool Logger::Enabled(Level level) const {
  std::lock_guard lock(mu_);
  return level >= min_;
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) {
  // Enabled locks and releases mu_ itself, so it has to run before the lock below: std::mutex is
  // not recursive.
  if (!Enabled(level)) return;
  std::string line = clock_->Now().LocalLogText();
  line += ' ';
  line += LevelText(level);
  line += ' ';
  line += msg;
  for (const Attr& a : attrs) {
    line += ' ';
    line += FormatAttr(a);
  }
  line += '\n';
  // Held while the sink runs, so a sink that logs to this same logger would lock mu_ twice.
  std::lock_guard lock(mu_);
  if (sink_) sink_(line);
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace base::log
