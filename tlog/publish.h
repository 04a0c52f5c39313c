// The controller's publishing hook: every software image the controller allows or
// revokes is first appended to the transparency log, and the change goes ahead only when
// the log took it. The controller command builds one Publisher from its -tlog and
// -tlog-token flags and installs it as the controller's hook; the measurement routes
// call it before they take the controller's lock, so a slow log holds up only the
// request that publishes, for `timeout` at most.
//
//   controller.Publish = tlog::Publisher{.url = flagTLog, .token = tlog::OperatorToken(flagToken)};
//   ...
//   if (auto ok = controller.Publish("measurement-revoke", "", hash); !ok) ... 502 ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tlog {

inline constexpr base::Duration kPublishTimeout = base::kSecond * 10;

struct Publisher {
  std::string url;    // the log's base URL
  std::string token;  // the log operator's bearer token; may be empty
  base::Duration timeout = kPublishTimeout;

  // Appends one statement of these three fields (no note, empty time) with the shared
  // client and a fresh context that ends after `timeout`; the log's index is dropped.
  base::Result<void> Publish(const std::string& type, const std::string& name, const std::string& data) const;
  base::Result<void> operator()(const std::string& type, const std::string& name, const std::string& data) const {
    return Publish(type, name, data);
  }
};

// The token for the log: `flagToken` when it is not empty, otherwise the value of the
// environment variable TLOG_ADMIN_TOKEN (empty when it is unset). Read it once, at start.
std::string OperatorToken(std::string_view flagToken);

}  // namespace tlog
