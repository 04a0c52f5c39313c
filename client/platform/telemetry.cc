/*
 * Turns an error into a small JSON report and posts it from a detached thread, so the caller does
 * not wait for the network. A report first passes the on/off switch, the scrubbing and a length
 * check; then its fingerprint is held against the quiet time and the hourly budget, which share
 * one mutex. The fingerprint is taken from the scrubbed message, so texts that differ only in a
 * replaced secret count as one error. The environment is read again for each report, so a change
 * there applies to the next one.
 */
#include "client/platform/telemetry.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/platform/failover.h"
#include "client/settings/brand.h"

namespace client {
namespace {

constexpr size_t kReportMessageBytes = 600;
constexpr size_t kReportStackBytes = 3500;
constexpr base::Duration kSameReportQuiet = base::kMinute * 30;
constexpr base::Duration kReportWindow = base::kHour;
constexpr size_t kReportsPerWindow = 10;
constexpr base::Duration kReportSendLimit = base::kSecond * 5;

// An RE2 can be neither copied nor moved, so the list holds these by pointer. `with` is not copied
// either and must point to text that lives as long as the list, such as a literal.
struct ReportScrub {
  ReportScrub(const char* pattern, const char* replacement) : re(pattern), with(replacement) {}
  RE2 re;
  const char* with;
};

// Compiled once, applied in this order.
const std::vector<std::unique_ptr<ReportScrub>>& reportScrubs() {
  // Never freed, so the rules stay usable for a call made while statics are destroyed at exit.
  static const auto* list = [] {
    auto* v = new std::vector<std::unique_ptr<ReportScrub>>;
    // A replacement that starts with \1 puts the captured prefix back: "/home/ann/x" becomes
    // "/home/<user>/x".
    const std::pair<const char*, const char*> kRules[] = {
        {R"((?i)\b(Bearer\s+)[A-Za-z0-9._\-]{8,})", R"(\1<redacted>)"},
        {R"(\b(sk-[A-Za-z0-9_\-]{12,}|dv_[A-Za-z0-9_\-]{12,}|tm_[A-Za-z0-9_\-]{12,}))", "<redacted-key>"},
        {R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", "<redacted-email>"},
        {R"((?i)([A-Z]:\\Users\\)[^\\/\s"']+)", R"(\1<user>)"},
        {R"((/Users/)[^/\s"']+)", R"(\1<user>)"},
        {R"((/home/)[^/\s"']+)", R"(\1<user>)"},
    };
    for (const auto& [pattern, with] : kRules) v->push_back(std::make_unique<ReportScrub>(pattern, with));
    return v;
  }();
  return *list;
}

std::string telemetryEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(base::TrimSpace(v)) : "";
}

std::string reportCollector() {
  if (std::string url = telemetryEnv("TEMBRA_TELEMETRY_URL"); !url.empty()) return url;
  return std::string(kDefaultGateway) + "/telemetry/error";
}

}  // namespace

std::string scrubClientTelemetry(std::string_view text, size_t limit) {
  std::string out(base::TrimSpace(text));
  if (out.empty()) return out;
  // Scrubbing has to come before the cut: a key cut short could fall under its pattern's minimum
  // length and stay in the text.
  for (const auto& s : reportScrubs()) RE2::GlobalReplace(&out, s->re, s->with);
  if (out.size() > limit) {
    // Cut before a character that the limit would split, so the report stays text.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Unset and blank both mean on, as does any word outside these four.
bool telemetryEnabled() {
  std::string v = telemetryEnv("TEMBRA_TELEMETRY");
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return v != "0" && v != "false" && v != "off" && v != "no";
}

std::string telemetryFingerprint(std::string_view component, std::string_view code, std::string_view message) {
  // Without a newline, find gives npos and substr takes the whole message.
  std::string_view first = message.substr(0, message.find('\n'));
  std::string digest = base::crypto::SHA256(std::string(component) + "|" + std::string(code) + "|" + std::string(first));
  return base::HexEncode(std::string_view(digest).substr(0, 8));
}

clientTelemetry::clientTelemetry(std::string version, const base::Clock* clock)
    : transport(DefaultTransport(base::http::ClientOptions{.timeout = kReportSendLimit})),
      version_(std::move(version)),
      clock_(clock) {}

bool clientTelemetry::report(std::string component, std::string severity, std::string code, std::string_view message,
                             std::string_view stack, const std::string& route) {
  if (!telemetryEnabled()) return false;
  const std::string msg = scrubClientTelemetry(message, kReportMessageBytes);
  // Measured after trimming and scrubbing, in bytes.
  if (msg.size() < 4) return false;
  const std::string trace = scrubClientTelemetry(stack, kReportStackBytes);
  if (component.empty()) component = "tembramesh-core";
  if (code.empty()) code = "ERR_RUNTIME";
  if (severity.empty()) severity = "error";
  const std::string fp = telemetryFingerprint(component, code, msg);

  std::string url;
  {
    std::lock_guard lock(mu_);
    const base::Time now = (clock_ != nullptr ? *clock_ : base::SystemClock()).Now();
    // Strictly less, so a repeat exactly 30 minutes later passes. A refused repeat does not
    // restart the quiet time.
    if (auto it = seen_.find(fp); it != seen_.end() && now - it->second < kSameReportQuiet) return false;
    std::erase_if(recent_, [&](base::Time t) { return now - t >= kReportWindow; });
    if (recent_.size() >= kReportsPerWindow) return false;
    // Recorded under the same lock as the checks, so two threads with the same error cannot both
    // pass. A send that fails later still counts.
    seen_[fp] = now;
    recent_.push_back(now);
    url = reportCollector();
  }

  nlohmann::ordered_json o;
  o["app"] = "tembra-desktop";
  o["version"] = version_;
  o["os"] = "linux";
  o["arch"] = "amd64";
  o["component"] = component;
  o["severity"] = severity;
  o["code"] = code;
  o["message"] = msg;
  if (!trace.empty()) o["stack"] = trace;
  if (!route.empty()) o["route"] = route;
  o["fingerprint"] = fp;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = base::json::Canonical(o);
  req.timeout = kReportSendLimit;
  try {
    // The thread gets its own copies of transport and onSent and touches no member, so the
    // reporter may be destroyed while a send is running. Both are read without the lock: set them
    // before other threads report.
    std::thread([send = transport, done = onSent, req = std::move(req)]() mutable {
      if (send) (void)send(base::Background(), std::move(req));  // the answer is closed unread
      if (done) done();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace client
