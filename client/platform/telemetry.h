// Error reports of the client's pages, forwarded to the service's error collector. Before
// anything leaves the computer a report is scrubbed of bearer tokens, keys, e-mail
// addresses and user names in paths, cut to size, fingerprinted, and dropped when the same
// error went out in the last 30 minutes or ten reports went out in the last hour.
//
//   auto reporter = std::make_shared<client::clientTelemetry>(std::string(client::Version()));
//   bool queued = reporter->report("client-ui", "", "", message, stack, "/chat/");
//
// `TEMBRA_TELEMETRY` "0", "false", "off" or "no" switches reporting off; a non-empty
// `TEMBRA_TELEMETRY_URL` replaces the collector's address. Reports go out on a plain
// client of their own, never through the gateway transport: no failover, no Tor switch.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/time.h"

namespace client {

class clientTelemetry {
 public:
  // `clock` null: the system clock.
  explicit clientTelemetry(std::string version, const base::Clock* clock = nullptr);

  // Scrubs the report, decides and starts sending it in the background; whether it was
  // queued. Defaults: component "tembramesh-core", severity "error", code "ERR_RUNTIME".
  bool report(std::string component, std::string severity, std::string code, std::string_view message,
              std::string_view stack, const std::string& route);

  // Where reports go out; a plain client with a 5-second limit unless replaced.
  base::http::RoundTripFunc transport;
  // Called by the sending task once a report's send has ended, however it ended.
  std::function<void()> onSent;

 private:
  const std::string version_;
  const base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, base::Time> seen_;
  std::vector<base::Time> recent_;
};

// `text` trimmed, with secrets and user names replaced, cut to at most `limit` bytes at a
// character's end.
std::string scrubClientTelemetry(std::string_view text, size_t limit);

// Whether reporting is on (TEMBRA_TELEMETRY).
bool telemetryEnabled();

// The fingerprint of a report: 16 hex digits of SHA-256 over component, code and the
// message's first line.
std::string telemetryFingerprint(std::string_view component, std::string_view code, std::string_view message);

}  // namespace client
