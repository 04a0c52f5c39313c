// `garnock token`, `invite`, `revoke`, `apikey` and `limits`: who may use the network.
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/url.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/printf.h"
#include "garnock/cmd/time_forms.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"
#include "garnock/access/apikeys.h"
#include "garnock/access/invites.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/records/state_records_access.h"

namespace garnock {

// Asks the controller for one join token and prints it alone on standard output, so a script can
// capture it. Errors go through operatorFailed, whose value becomes the command's return value.
int cmdToken(const Args& args) {
  base::flag::FlagSet fs("token", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, true);
  auto& role = fs.String("role", "node", "role the token admits");
  // The flag calls return references that hold the defaults until Parse stores the given values,
  // so they are read only after it.
  auto& ttl = fs.Duration("ttl", base::kHour, "how long the token stays usable (max 7 days)");
  auto& bind = fs.String("bind", "", "identity ID the token is limited to (from garnock id)");
  auto& note = fs.String("note", "", "what the token is for, for the audit log");
  auto& trust = fs.String("trust", "volunteer",
                          "trust level of the node that enrolls with it: volunteer (public data only), partner "
                          "(internal), owned (internal; confidential with -owned-confidential)");
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  // The lifetime travels as a whole number of nanoseconds: the default hour becomes
  // 3,600,000,000,000. Ranges named in the help texts, such as the 7 days, are not checked here;
  // the values are sent as given.
  TokenRequest req{.Role = role, .TTL = ttl.nanoseconds(), .BindID = bind, .Note = note, .Trust = trust};
  nlohmann::ordered_json answer;
  if (auto ok = operatorCall(base::Background(), s, "/v1/tokens", req.ToJSON(), &answer); !ok) {
    return operatorFailed("token", ok.error());
  }
  TokenResponse issued;
  base::json::Reader r(answer);
  // Decoding errors are collected in the reader and show up only in status(), so that is checked
  // before the token is used.
  r.read(issued);
  if (auto ok = r.status(); !ok) return operatorFailed("token", ok.error());
  std::printf("%s\n", issued.Token.c_str());
  return 0;
}

// Creates a signup code with the given credits, number of uses and lifetime. The code goes to
// standard output and the note for the operator to standard error, so redirecting one does not mix
// in the other.
int cmdInvite(const Args& args) {
  base::flag::FlagSet fs("invite", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  auto& credits = fs.Float64("credits", 1000, "trial credits for each account made with the code");
  auto& uses = fs.Int64("uses", 1, "how many accounts the code can make");
  // 168 hours, so seven days by default.
  auto& ttl = fs.Duration("ttl", base::kHour * 168, "how long the code is valid (at most 90 days)");
  auto& rpm = fs.Int64("rpm", 60, "requests per minute for the accounts' keys (0: no limit)");
  auto& note = fs.String("note", "", "who it is for");
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  InviteRequest req{.Credits = credits, .Uses = uses, .TTL = ttl.nanoseconds(), .RPM = rpm, .Note = note};
  nlohmann::ordered_json answer;
  if (auto ok = operatorCall(base::Background(), s, "/v1/invites", req.ToJSON(), &answer); !ok) {
    return operatorFailed("invite", ok.error());
  }
  std::string code, expires;
  base::json::Reader r(answer);
  r.get("code", code);
  r.get("expires", expires);
  if (auto ok = r.status(); !ok) return operatorFailed("invite", ok.error());
  // Without this check an empty code would print a blank line and return 0, which a script would
  // take for success.
  if (code.empty()) return operatorFailed("invite", base::Error("the answer holds no code"));
  // The code alone on standard output, so a script can take it as it is.
  std::printf("%s\n", code.c_str());
  // Standard output may be buffered; flushing it puts the code ahead of the note when both streams
  // end in the same place.
  std::fflush(stdout);
  Printf(stderr, "%s %s %s\n",
         {"valid until", secondsForm(expires),
          "; redeem at the gateway: POST /v1/signup {\"invite_code\":\u2026, \"account\":\u2026}"});
  return 0;
}

// Needs both the CA and the identity ID before anything is sent. No answer body is requested, so
// the success of the call is the only confirmation behind the printed line.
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
  // An empty reason is still sent, as an empty string.
  req["reason"] = reason;
  if (auto ok = operatorCall(base::Background(), s, "/v1/revoke", req); !ok) {
    return operatorFailed("revoke", ok.error());
  }
  std::printf("revoked %s\n", id.c_str());
  return 0;
}

// Works in two modes: with -disable it turns off an existing key, otherwise it issues a new one
// for -tenant. If both are given, -disable wins, and the tenant, class, rpm and note flags have no
// effect.
int cmdAPIKey(const Args& args) {
  base::flag::FlagSet fs("apikey", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, true);
  auto& tenant = fs.String("tenant", "", "tenant the key belongs to");
  auto& cls = fs.String("class", "internal", "the tenant's data-class floor: public, internal, confidential or secret");
  auto& rpm = fs.Int64("rpm", 60, "requests per minute (0: no limit)");
  auto& note = fs.String("note", "", "what the key is for, for the audit log");
  auto& disable = fs.String("disable", "", "disable the key with this ID instead of issuing one");
  (void)fs.Parse(args);
  if (s.ca.empty() || (tenant.empty() && disable.empty())) usage();

  if (!disable.empty()) {
    // The ID is escaped because it becomes one segment of the path; a slash in it would otherwise
    // address a different endpoint.
    if (auto ok = operatorCall(base::Background(), s, "/v1/apikeys/" + base::http::PathEscape(disable) + "/disable",
                               nlohmann::ordered_json::object());
        !ok) {
      return operatorFailed("apikey", ok.error());
    }
    std::printf("disabled %s\n", disable.c_str());
    return 0;
  }
  APIKeyRequest req{.Tenant = tenant, .Class = cls, .RPM = rpm, .Note = note};
  nlohmann::ordered_json answer;
  if (auto ok = operatorCall(base::Background(), s, "/v1/apikeys", req.ToJSON(), &answer); !ok) {
    return operatorFailed("apikey", ok.error());
  }
  std::string id, key;
  base::json::Reader r(answer);
  r.get("id", id);
  r.get("key", key);
  if (auto ok = r.status(); !ok) return operatorFailed("apikey", ok.error());
  // An answer without a key issued none that could be shown; printing it would look like one.
  if (key.empty()) return operatorFailed("apikey", base::Error("the answer holds no key"));
  // Written only once the key was issued, so a failed call shows its error alone.
  Printf(stderr, "key %s for tenant %s (shown once; only its hash is stored)\n", {id, tenant});
  // The key alone goes to standard output, while the line with its ID goes to standard error, so a
  // redirect captures nothing but the key.
  std::printf("%s\n", key.c_str());
  return 0;
}

// With -tenant it sets that tenant's limits and prints what the controller answered; without it,
// it lists the defaults, the tenants' limits and today's token counts, and the three number flags
// are ignored.
int cmdLimits(const Args& args) {
  base::flag::FlagSet fs("limits", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  auto& tenant = fs.String("tenant", "", "set this tenant's limits; empty: list them");
  auto& rpm = fs.Int64("rpm", 0, "requests per minute (0: the key's own)");
  auto& tpm = fs.Int64("tpm", 0, "tokens per minute (0: the default)");
  auto& tpd = fs.Int64("tpd", 0, "tokens per day, UTC (0: the default); all three at 0 removes the override");
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  nlohmann::ordered_json answer;
  if (!tenant.empty()) {
    // Zeros are left out of the request: -rpm 100 alone sends {"rpm":100}, and with all three at 0
    // an empty object goes out, the case the -tpd help describes as removing the override.
    nlohmann::ordered_json set = nlohmann::ordered_json::object();
    if (rpm != 0) set["rpm"] = rpm;
    if (tpm != 0) set["tpm"] = tpm;
    if (tpd != 0) set["tpd"] = tpd;
    const std::string path = "/v1/tenants/" + base::http::PathEscape(tenant) + "/limits";
    if (auto ok = operatorCall(base::Background(), s, path, set, &answer); !ok) {
      return operatorFailed("limits", ok.error());
    }
    // The printed limits are read from the controller's answer, not from the flags, so they can
    // differ from what was typed.
    TenantLimits l;
    base::json::Reader r(answer);
    r.read(l);
    if (auto ok = r.status(); !ok) return operatorFailed("limits", ok.error());
    Printf("%s: rpm %d, tpm %d, tpd %d (0: none)\n", {tenant, l.RPM, l.TPM, l.TPD});
    return 0;
  }
  if (auto ok = operatorGet(base::Background(), s, "/v1/limits", &answer); !ok) {
    return operatorFailed("limits", ok.error());
  }
  TenantLimits defaults;
  std::map<std::string, TenantLimits> tenants;
  std::map<std::string, int64_t> today;
  // All three parts are read before the single status check, so an answer that does not decode
  // prints an error and not half a list.
  base::json::Reader r(answer);
  r.get("defaults", defaults);
  r.get("tenants", tenants);
  r.get("tokens_today", today);
  if (auto ok = r.status(); !ok) return operatorFailed("limits", ok.error());
  Printf("defaults: tpm %d, tpd %d\n", {defaults.TPM, defaults.TPD});
  // The maps are ordered, so tenants print sorted by the bytes of their names. A name longer than
  // 20 characters is not cut but pushes its numbers to the right.
  for (const auto& [t, l] : tenants) Printf("  %-20s rpm %d, tpm %d, tpd %d\n", {t, l.RPM, l.TPM, l.TPD});
  // The word "today" with its space takes 6 columns and the name 14, together the 20 of the lines
  // above, so the numbers line up.
  for (const auto& [t, n] : today) Printf("  today %-14s %d tokens\n", {t, n});
  return 0;
}

}  // namespace garnock
