/*
 * Decides whether a node's GPU evidence holds and what it proves. The blob is split into an
 * overall token and device tokens, and each goes through the same check of signature, issuer and
 * times before its claims are read. Appraise then ties the tokens to the expected nonce, applies
 * the required claims to each device and collects the device ids. The first failure ends the
 * appraisal with an error, so no partial result gets out. The appraiser's own fields are only read
 * here; the shared state is in the key set, which has its own lock.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "attestation/nvidia.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace attestation {

namespace {

constexpr int64_t kDefaultMaxDevices = 8;
// Allows for clocks that differ: an iat 60 seconds ahead of `now` passes, one 61 seconds ahead
// does not.
constexpr base::Duration kIssuedAheadLimit = base::kSecond * 60;

// The whole seconds since 1970 that a JSON number names, clamped to what a time holds.
base::Time unixSeconds(double v) {
  constexpr double kLimit = 1e15;  // about 30 million years either way
  // Clamped before the cast, since converting a double outside the range of int64_t is undefined.
  // So 1e300 becomes 1e15, and 1.9 becomes 1.
  double s = std::trunc(std::clamp(v, -kLimit, kLimit));
  return base::Time::Unix(int64_t(s));
}

// A JSON value as Go's %v prints the decoded value: strings bare, numbers in shortest form,
// "<nil>" for null, lists as [a b], objects as map[k:v] with sorted keys.
std::string goValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return base::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + goValue(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann::json keeps its keys sorted
        out += (first ? "" : " ") + k + ":" + goValue(e);
        first = false;
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

std::string wantText(const ClaimValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return base::FormatFloat(std::get<double>(v));
}

// Types must agree as well as values: the string "true" does not satisfy a required true, and a
// missing claim arrives as null and matches nothing.
bool claimEquals(const nlohmann::json& got, const ClaimValue& want) {
  if (auto* s = std::get_if<std::string>(&want)) return got.is_string() && got.get<std::string>() == *s;
  if (auto* b = std::get_if<bool>(&want)) return got.is_boolean() && got.get<bool>() == *b;
  return got.is_number() && got.get<double>() == std::get<double>(want);
}

const std::map<std::string, ClaimValue>& defaultRequire() {
  static const std::map<std::string, ClaimValue> kDefault = {
      {"measres", std::string("success")}, {"dbgstat", std::string("disabled")}, {"secboot", true}};
  return kDefault;
}

// The member `key` of an object, or null.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  // Static, so that the returned reference outlives the call. A reference to a found member lives
  // only as long as `obj`, which callers must keep.
  static const nlohmann::json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

struct nvidiaEvidence {
  std::string Overall;
  std::vector<std::string> Devices;
};

// A null document gives empty evidence, which Appraise refuses. A null device becomes an empty
// token instead of being dropped, so the device count and the indexes in error texts still match
// the blob.
std::optional<nvidiaEvidence> readEvidence(std::string_view blob) {
  nlohmann::json j = base::json::ParseLoose(blob);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  nvidiaEvidence e;
  if (j.is_null()) return e;
  const auto& overall = member(j, "overall");
  const auto& devices = member(j, "devices");
  if (!overall.is_null() && !overall.is_string()) return std::nullopt;
  if (!devices.is_null() && !devices.is_array()) return std::nullopt;
  if (overall.is_string()) e.Overall = overall.get<std::string>();
  if (devices.is_array()) {
    for (const auto& d : devices) {
      if (d.is_null()) {
        e.Devices.emplace_back();
      } else if (d.is_string()) {
        e.Devices.push_back(d.get<std::string>());
      } else {
        return std::nullopt;
      }
    }
  }
  return e;
}

}  // namespace

// The order matters: the header serves only to pick the key, and the payload is not parsed until
// the signature over it has been verified.
base::Result<nlohmann::json> NVIDIAAppraiser::claims(const base::Context& ctx, std::string_view token, base::Time now) {
  std::vector<std::string_view> parts = base::Split(token, ".");
  if (parts.size() != 3) return base::Error("not a JWT");
  std::string decoded[3];
  for (int i = 0; i < 3; i++) {
    auto d = base::Base64URLDecode(parts[i]);
    if (!d) return base::Error("bad encoding");
    decoded[i] = std::move(*d);
  }
  nlohmann::json header = base::json::ParseLoose(decoded[0]);
  if (header.is_discarded() || !(header.is_object() || header.is_null())) return base::Error("algorithm must be ES384");
  // With a null header both names refer to that null, so the check below refuses it for lack of an
  // algorithm.
  const auto& alg = header.is_object() ? member(header, "alg") : header;
  const auto& kidValue = header.is_object() ? member(header, "kid") : header;
  if (!alg.is_string() || alg.get<std::string>() != "ES384" || !(kidValue.is_null() || kidValue.is_string())) {
    return base::Error("algorithm must be ES384");
  }
  std::string kid = kidValue.is_string() ? kidValue.get<std::string>() : "";

  std::optional<base::crypto::ECPublicKey> key;
  // A pinned key wins over the fetched set, so a kid found here causes no fetch. An error from
  // JWKS means the request itself ended, while an unknown kid comes back as an empty key.
  if (auto it = Keys.find(kid); it != Keys.end()) {
    key = it->second;
  } else if (JWKS) {
    auto found = JWKS->Key(ctx, kid, now);
    if (!found) return found.error();
    key = *found;
  }
  // A pinned key of another curve stays the kid's key: it is not replaced by a fetched one.
  if (!key || key->curve() != base::crypto::ECCurve::P384) return base::Error("unknown signing key");

  const std::string& sig = decoded[2];
  // A JWT carries an ES384 signature as r followed by s, 48 bytes each, not as DER. The length
  // check also keeps the two substr calls in range.
  if (sig.size() != 96) return base::Error("bad signature length");
  // The signature covers the encoded parts exactly as received; encoding the decoded JSON again
  // could give different bytes.
  std::string signedText = std::string(parts[0]) + "." + std::string(parts[1]);
  if (!key->Verify(base::crypto::SHA384(signedText), std::string_view(sig).substr(0, 48),
                   std::string_view(sig).substr(48))) {
    return base::Error("signature is not valid");
  }

  nlohmann::json payload = base::json::ParseLoose(decoded[1]);
  if (payload.is_discarded() || !payload.is_object()) return base::Error("bad payload");
  const auto& iss = member(payload, "iss");
  std::string issuer = iss.is_string() ? iss.get<std::string>() : "";
  if (std::find(Issuers.begin(), Issuers.end(), issuer) == Issuers.end()) {
    return base::Errorf("issuer {} is not accepted", base::Quote(issuer));
  }
  const auto& exp = member(payload, "exp");
  // An expiry is mandatory, and the token is already expired at that very second: exp 1000 passes
  // at 999 and fails at 1000. Appraise relies on this check when it reads exp as a number.
  if (!exp.is_number() || !now.Before(unixSeconds(exp.get<double>()))) {
    return base::Error("token expired or without expiry");
  }
  const auto& iat = member(payload, "iat");
  // iat is optional; it is compared only when it is a number.
  if (iat.is_number() && unixSeconds(iat.get<double>()).After(now + kIssuedAheadLimit)) {
    return base::Error("token issued in the future");
  }
  return payload;
}

base::Result<Appraisal> NVIDIAAppraiser::Appraise(const base::Context& ctx, const Evidence& evidence,
                                                  std::string_view expected, base::Time now) {
  auto ev = readEvidence(evidence.Blob);
  if (!ev || ev->Overall.empty() || ev->Devices.empty()) return base::Error("nvidia: bad evidence");
  const int64_t limit = MaxDevices > 0 ? MaxDevices : kDefaultMaxDevices;
  // Checked before the tokens are, so the limit also bounds how many signatures one piece of
  // evidence can make the verifier check.
  if (int64_t(ev->Devices.size()) > limit) {
    return base::Errorf("nvidia: {} devices, at most {} accepted", ev->Devices.size(), limit);
  }
  const std::string gpuNonce = GPUNonceFor(expected);

  auto overall = claims(ctx, ev->Overall, now);
  if (!overall) return overall.error().wrap("nvidia: overall token");
  const auto& nonce = member(*overall, "eat_nonce");
  // Ties the evidence to this request; without it, a token issued for an earlier nonce could be
  // replayed until it expired. Each device token gets the same check below, since it is signed
  // separately.
  if (!nonce.is_string() || nonce.get<std::string>() != gpuNonce) {
    return base::Error("nvidia: token nonce does not match");
  }
  const auto& result = member(*overall, "x-nvidia-overall-att-result");
  if (!result.is_boolean() || !result.get<bool>()) {
    return base::Error("nvidia: overall attestation result is not success");
  }

  // A set Require replaces the defaults entirely and is not merged with them, so a map holding
  // only "measres" drops the checks of "dbgstat" and "secboot".
  const auto& require = Require ? *Require : defaultRequire();
  // Starts at the longest validity allowed and is only ever shortened below. At 12:00 with the
  // default hour it is 13:00; device tokens ending at 12:50 and 12:40 bring it down to 12:40.
  base::Time notAfter = now + (ValidFor > base::Duration() ? ValidFor : base::kHour);
  Appraisal out;
  std::set<std::string> seen;
  for (size_t i = 0; i < ev->Devices.size(); i++) {
    auto c = claims(ctx, ev->Devices[i], now);
    if (!c) return c.error().wrap(fmt::format("nvidia: device {} token", i));
    const auto& dn = member(*c, "eat_nonce");
    if (!dn.is_string() || dn.get<std::string>() != gpuNonce) {
      return base::Errorf("nvidia: device {} token nonce does not match", i);
    }
    for (const auto& [name, want] : require) {
      const auto& got = member(*c, name.c_str());
      if (!claimEquals(got, want)) {
        return base::Errorf("nvidia: device {} claim {} is {}, want {}", i, name, goValue(got), wantText(want));
      }
    }
    const auto& ueid = member(*c, "ueid");
    // insert reports false for an id already seen, so sending one GPU's token twice cannot make it
    // count as two GPUs.
    if (!ueid.is_string() || ueid.get<std::string>().empty() || !seen.insert(ueid.get<std::string>()).second) {
      return base::Errorf("nvidia: device {} has no unique device id", i);
    }
    out.Devices.push_back("nvgpu:" + ueid.get<std::string>());
    // claims has already refused a token without a numeric exp, so this read cannot meet another
    // type.
    base::Time exp = unixSeconds(member(*c, "exp").get<double>());
    if (exp.Before(notAfter)) notAfter = exp;
  }

  const auto& submods = member(*overall, "submods");
  // An overall token that lists two submodules is refused when three device tokens come with it.
  // Absent or empty submods are not compared.
  if (submods.is_object() && !submods.empty() && submods.size() != ev->Devices.size()) {
    return base::Error("nvidia: overall token covers a different number of devices");
  }
  // A non-empty GPU is what makes VouchesForGPU true, so it is set only after the checks have
  // passed.
  out.GPU = "nvidia-cc";
  out.NotAfter = notAfter;
  out.Reference = Reference;
  return out;
}

}  // namespace attestation
