// `garnock token` and `garnock revoke`: the operator's join tokens and revocations.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"
#include "garnock/controller/join_tokens.h"

namespace garnock {

int cmdToken(const Args& args) {
  base::flag::FlagSet fs("token", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, true);
  auto& role = fs.String("role", "node", "role the token admits");
  auto& ttl = fs.Duration("ttl", base::kHour, "how long the token stays usable (max 7 days)");
  auto& bind = fs.String("bind", "", "identity ID the token is limited to (from garnock id)");
  auto& note = fs.String("note", "", "what the token is for, for the audit log");
  auto& trust = fs.String("trust", "volunteer",
                          "trust level of the node that enrolls with it: volunteer (public data only), partner "
                          "(internal), owned (internal; confidential with -owned-confidential)");
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  TokenRequest req{.Role = role, .TTL = ttl.nanoseconds(), .BindID = bind, .Note = note, .Trust = trust};
  nlohmann::ordered_json answer;
  if (auto ok = operatorDo(base::Background(), "POST", s, "/v1/tokens", req.ToJSON(), &answer); !ok) {
    return operatorFailed("token", ok.error());
  }
  TokenResponse issued;
  base::json::Reader r(answer);
  r.read(issued);
  if (auto ok = r.status(); !ok) return operatorFailed("token", ok.error());
  std::printf("%s\n", issued.Token.c_str());
  return 0;
}

int cmdRevoke(const Args& args) {
  base::flag::FlagSet fs("revoke", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, true, "operator join token");
  auto& id = fs.String("id", "", "identity ID to revoke");
  auto& reason = fs.String("reason", "", "why, for the audit log");
  (void)fs.Parse(args);
  if (s.ca.empty() || id.empty()) usage();

  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  req["id"] = id;
  req["reason"] = reason;
  if (auto ok = operatorDo(base::Background(), "POST", s, "/v1/revoke", req); !ok) {
    return operatorFailed("revoke", ok.error());
  }
  std::printf("revoked %s\n", id.c_str());
  return 0;
}

}  // namespace garnock
