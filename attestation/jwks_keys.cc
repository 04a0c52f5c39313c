/*
 * Turns a JWK set into a map of usable P-384 keys and keeps that map fresh. A lookup takes the
 * lock, searches the cached keys and, when the kid is missing or the set is old, fetches and
 * parses the set before searching again. A failed fetch leaves the cached keys in place, so
 * signature checks can go on through an outage of the key service. The lock is held across the
 * fetch, and the cache's fields rely on it.
 */
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "attestation/fetch.h"
#include "attestation/nvidia.h"
#include "base/encoding.h"
#include "base/log.h"

namespace attestation {

namespace {

constexpr base::Duration kJWKSTimeout = base::kSecond * 15;
constexpr size_t kJWKSBodyLimit = 1 << 20;

// One JWK as read: the standard members, matched without regard to case.
struct jwk {
  std::string Kty, Crv, Kid, X, Y, Use, Alg;
  std::vector<std::string> X5c;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts are needed because std::tolower is undefined for negative values, which a plain
    // char may hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A null key reads as an empty jwk, which parseJWKS then passes over for want of a kty. When names
// differ only in case the later one wins: {"kid":"a","KID":"b"} gives "b". A null value leaves
// what was read before.
base::Result<jwk> readJWK(const nlohmann::ordered_json& j) {
  jwk k;
  if (j.is_null()) return k;
  if (!j.is_object()) return base::Error("json: a key is not an object");
  std::pair<const char*, std::string*> fields[] = {{"kty", &k.Kty}, {"crv", &k.Crv}, {"kid", &k.Kid}, {"x", &k.X},
                                                   {"y", &k.Y},     {"use", &k.Use}, {"alg", &k.Alg}};
  for (const auto& [name, value] : j.items()) {
    for (auto& [field, out] : fields) {
      if (!equalFold(name, field) || value.is_null()) continue;
      if (!value.is_string()) return base::Errorf("json: key member {:?} is not a string", name);
      *out = value.get<std::string>();
    }
    if (equalFold(name, "x5c") && !value.is_null()) {
      if (!value.is_array()) return base::Error("json: x5c is not a list");
      // A second x5c under another spelling replaces the first chain instead of adding to it.
      k.X5c.clear();
      for (const auto& c : value) {
        if (!c.is_string() && !c.is_null()) return base::Error("json: x5c holds a non-string");
        k.X5c.push_back(c.is_string() ? c.get<std::string>() : "");
      }
    }
  }
  return k;
}

}  // namespace

base::Result<void> chainHolds(const std::vector<std::string>& x5c, const base::crypto::CertPool& roots,
                              const base::crypto::ECPublicKey& key) {
  if (x5c.empty()) return base::Error("no certificate chain (x5c)");
  std::vector<base::crypto::Certificate> certs;
  for (const std::string& entry : x5c) {
    auto der = base::Base64Decode(entry);
    if (!der) return base::Error("x5c is not base64");
    auto cert = base::crypto::Certificate::Parse(*der);
    if (!cert) return cert.error().wrap("x5c");
    certs.push_back(*cert);
  }
  // certs has at least one entry here, since an empty x5c was refused above, so begin() + 1 is
  // valid even for a lone certificate.
  base::crypto::VerifyOptions opts{.roots = &roots, .intermediates = {certs.begin() + 1, certs.end()}};
  if (auto ok = base::crypto::VerifyChain(certs.front(), opts); !ok) return ok.error().wrap("chain does not verify");
  // A valid chain only vouches for its own certificate. Without this comparison, a genuine chain
  // could be attached to an unrelated key.
  const auto& certKey = certs.front().ecdsaPublicKey();
  if (!certKey || !(*certKey == key)) return base::Error("the certificate is not for this key");
  return base::Ok();
}

// A set of the wrong shape fails as a whole, while a well-formed key that cannot be used is only
// skipped, with a note for the error text.
base::Result<ECKeys> parseJWKS(std::string_view body, const base::crypto::CertPool* roots) {
  auto doc = base::json::Parse(body);
  if (!doc) return doc.error().wrap("not a JWK set");
  if (!doc->is_object() && !doc->is_null()) return base::Error("not a JWK set: json: the set is not an object");
  std::vector<jwk> set;
  if (doc->is_object()) {
    for (const auto& [name, value] : doc->items()) {
      if (!equalFold(name, "keys") || value.is_null()) continue;
      if (!value.is_array()) return base::Error("not a JWK set: json: keys is not a list");
      set.clear();
      for (const auto& e : value) {
        auto k = readJWK(e);
        if (!k) return k.error().wrap("not a JWK set");
        set.push_back(std::move(*k));
      }
    }
  }

  ECKeys out;
  std::vector<std::string> notes;
  for (const jwk& k : set) {
    // Keys for other purposes are skipped without a note. An absent use or alg is accepted, but a
    // kid is required because tokens are matched by it.
    if (k.Kty != "EC" || k.Crv != "P-384" || k.Kid.empty()) continue;
    if ((!k.Use.empty() && k.Use != "sig") || (!k.Alg.empty() && k.Alg != "ES384")) continue;
    auto x = base::Base64URLDecode(k.X);
    auto y = base::Base64URLDecode(k.Y);
    // A P-384 coordinate is 384 bits, so exactly 48 bytes; shorter or longer forms are not padded
    // or trimmed.
    if (!x || !y || x->size() != 48 || y->size() != 48) {
      notes.push_back(k.Kid + ": bad coordinates");
      continue;
    }
    auto key = base::crypto::ECPublicKey::FromPoint(base::crypto::ECCurve::P384, *x, *y);
    if (!key) {
      notes.push_back(k.Kid + ": not on the curve");
      continue;
    }
    if (roots != nullptr) {
      if (auto ok = chainHolds(k.X5c, *roots, *key); !ok) {
        notes.push_back(k.Kid + ": " + ok.error().message());
        continue;
      }
    }
    // When two usable keys share a kid, the later one in the set is kept.
    out.insert_or_assign(k.Kid, *key);
  }
  // Success implies at least one key, so a refresh that yields nothing usable is an error and
  // cannot empty the cache.
  if (!out.empty()) return out;
  if (notes.empty()) return base::Error("no usable ES384 key in the set");
  return base::Errorf("no usable ES384 key in the set: [{}]", fmt::join(notes, " "));
}

base::Result<ECKeys> jwksKeys::fetch(const base::Context& ctx) {
  std::shared_ptr<base::http::Client> client = Client;
  if (!client) {
    // Made on first use and then kept. The member has no lock of its own, which is why the caller
    // must hold mu_.
    if (!defaultClient_) defaultClient_ = clientWithTimeout(kJWKSTimeout);
    client = defaultClient_;
  }
  auto body = fetchBody(ctx, *client, URL, kJWKSTimeout, kJWKSBodyLimit);
  if (!body) return body.error();
  return parseJWKS(*body, Roots ? &*Roots : nullptr);
}

base::Result<std::optional<base::crypto::ECPublicKey>> jwksKeys::Key(const base::Context& ctx, std::string_view kid,
                                                                     base::Time now) {
  auto held = mu_.Lock(ctx);
  if (!held) return held.error();
  const base::Duration refresh = Refresh > base::Duration() ? Refresh : base::kHour;
  const base::Duration minGap = MinGap > base::Duration() ? MinGap : base::kMinute;
  auto find = [&]() -> std::optional<base::crypto::ECPublicKey> {
    auto it = keys_.find(std::string(kid));
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  };
  auto key = find();
  // With a refresh of 1 hour and a set fetched at 12:00, a known kid causes no fetch at 12:59 but
  // does at 13:00.
  const bool stale = fetched_.IsZero() || now - fetched_ >= refresh;
  if ((!key || stale) && (tried_.IsZero() || now - tried_ >= minGap)) {
    // Set before the fetch so that a failure counts as an attempt too. With a 60 second gap, an
    // unknown kid seen 30 seconds later gets no new fetch, so made-up kids cannot cause a request
    // each.
    tried_ = now;
    // Taken from the system clock, not from `now`, because it is compared with the context's
    // deadline.
    const base::Time fetchDeadline = base::SystemClock().Now() + kJWKSTimeout;
    auto got = fetch(ctx);
    if (!got) {
      base::log::Warn("NRAS signing keys not fetched; keeping the ones there are", {{"url", URL}, {"err", got.error()}});
      // A fetch cut short by the request's end fails the request, not just the lookup.
      if (auto err = requestEnded(ctx, got.error(), fetchDeadline)) return *err;
    } else {
      keys_ = std::move(*got);
      fetched_ = now;
      // Searched again because the first result came from the old map: a kid may have appeared in
      // the new set, or been dropped from it.
      key = find();
    }
  }
  // After a failed refresh, or within the gap, this can be a key from a stale set; it is empty
  // when the kid is unknown.
  return key;
}

}  // namespace attestation
