/*
 * Makes each publish a single append under its own deadline, passing back any append error as it
 * came.
 */
#include "tlog/publish.h"

#include <cstdlib>

#include "base/context.h"
#include "tlog/append.h"

namespace tlog {

base::Result<void> Publisher::Publish(const std::string& type, const std::string& name,
                                      const std::string& data) const {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto index = Append(ctx, nullptr, url, token, Statement{.Type = type, .Name = name, .Data = data});
  cancel();
  if (!index) return index.error();
  return base::Ok();
}

std::string OperatorToken(std::string_view flagToken) {
  if (!flagToken.empty()) return std::string(flagToken);
  const char* env = std::getenv("TLOG_ADMIN_TOKEN");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return env ? env : "";
}

}  // namespace tlog
