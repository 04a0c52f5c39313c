// `garnock verifier`: reads its flags, loads its key, makes the appraisers it was given
// roots or keys for, and serves the verifier API until an interrupt.
#include "base/flag.h"
#include "base/log.h"
#include "base/strings.h"
#include "attestation/tdx.h"
#include "garnock/cmd/role_commands.h"
#include "garnock/node/stop_signals.h"
#include "garnock/verifier/appraisers.h"
#include "garnock/verifier/serve.h"
#include "garnock/verifier/service.h"
#include "pki/keyfile.h"

namespace garnock {
namespace {

// How long running requests may go on after an interrupt before Shutdown ends them.
constexpr base::Duration kStopGrace = base::kSecond * 5;

// Splits at commas. With trim, "a, b" gives "a" and "b"; without it the second item keeps its
// leading space and would have to match that way. Empty items are not filtered out.
std::vector<std::string> splitList(const std::string& value, bool trim) {
  std::vector<std::string> out;
  for (std::string_view item : base::Split(value, ",")) out.emplace_back(trim ? base::TrimSpace(item) : item);
  return out;
}

}  // namespace

// Turns the flags into a list of appraisers, then serves until stopped. Every configuration error
// returns before the listener opens, so a verifier with part of its setup wrong doesn't start with
// the rest.
base::Result<void> verifierCmd(const std::vector<std::string>& args) {
  base::flag::FlagSet fs("verifier", base::flag::ErrorPolicy::kExitOnError);
  auto& listen = fs.String("listen", ":18600", "address to serve on");
  auto& id = fs.String("id", "", "verifier name, as the controller lists it (required)");
  auto& keyPath = fs.String("key", "verifier.key", "signing key file (created if missing; its public key is printed)");
  auto& snpRoots = fs.String("snp-roots", "", "PEM file with AMD's ARK root certificate(s) (enables SEV-SNP)");
  auto& snpCRL = fs.String("snp-crl", "",
                           "with -snp-roots: fetch AMD's revocation lists and refuse revoked certificates (\"default\": "
                           "AMD KDS for Milan, Genoa and Turin, or comma-separated https addresses)");
  auto& tdxRoots = fs.String("tdx-roots", "", "PEM file with Intel's SGX root CA certificate (enables TDX)");
  auto& tdxCollateral = fs.String("tdx-collateral", "",
                                  "with -tdx-roots: fetch Intel's TCB info and QE identity from this PCS and check the "
                                  "platform's TCB status (\"default\": Intel's provisioning certification service)");
  auto& tdxAccept = fs.String("tdx-accept", "UpToDate,SWHardeningNeeded",
                              "TCB statuses accepted with -tdx-collateral, comma-separated");
  auto& tdxNoCollateral = fs.Bool("tdx-allow-no-collateral", false,
                                  "DEVELOPMENT ONLY: accept TDX quotes without checking Intel's TCB status");
  auto& nrasKeys = fs.String("nras-keys", "",
                             "JSON file {kid: PEM public key} of NVIDIA's token signing keys (enables the NVIDIA GPU "
                             "appraiser)");
  auto& nrasJWKS = fs.String("nras-jwks", "",
                             "fetch NVIDIA's token signing keys from this JWK set and follow its rotation (enables the "
                             "NVIDIA GPU appraiser; \"default\": the key set of NVIDIA's remote attestation service; "
                             "with -nras-keys, the pinned keys are tried first)");
  auto& nrasRoots = fs.String("nras-roots", "",
                              "with -nras-jwks: PEM file with NVIDIA's root certificate(s); every fetched key must then "
                              "carry an x5c chain to one of them");
  auto& nrasIssuer = fs.String("nras-issuer", kNRASIssuer, "accepted token issuer(s), comma-separated");
  auto& maxTTL = fs.Duration("max-ttl", base::kHour, "longest token this verifier signs");
  auto& reference = fs.String("reference", "", "version label of the reference values (goes to the log)");
  (void)fs.Parse(args);

  // Tested before the key is loaded, so a call without -id doesn't leave a new key file behind.
  if (id.empty()) return base::Error("-id is required");
  auto key = pki::loadOrCreateKey(keyPath);
  if (!key) return key.error();

  std::vector<std::shared_ptr<attestation::Appraiser>> appraisers;
  // Takes the result of a make function as it is: an error is handed back and the list stays as it
  // was, a success is moved onto the end. The order of the blocks below is therefore the order of
  // the appraisers.
  auto add = [&](base::Result<std::shared_ptr<attestation::Appraiser>> a) -> base::Result<void> {
    if (!a) return a.error();
    appraisers.push_back(std::move(*a));
    return base::Ok();
  };

  if (!snpRoots.empty()) {
    auto pool = loadCertPool(snpRoots);
    if (!pool) return pool.error();
    snpSettings s{.Roots = std::move(*pool), .Reference = reference};
    if (!snpCRL.empty()) {
      // Gets the path of the roots file as well as the -snp-crl value, not the pool loaded above,
      // which has already been moved into s.
      auto crls = snpCRLsFor(snpCRL, snpRoots);
      if (!crls) return crls.error();
      s.CRLs = std::move(*crls);
    }
    if (auto ok = add(makeSNPAppraiser(s)); !ok) return ok;
  }
  // A flag that tightens another one is refused when given alone. If it were ignored, the operator
  // would believe that a check is on which isn't. These two tests come after the SNP block, so a
  // bad -snp-roots file is reported first.
  if (!tdxCollateral.empty() && tdxRoots.empty()) return base::Error("-tdx-collateral needs -tdx-roots");
  if (!snpCRL.empty() && snpRoots.empty()) return base::Error("-snp-crl needs -snp-roots");

  if (!tdxRoots.empty()) {
    auto pool = loadCertPool(tdxRoots);
    if (!pool) return pool.error();
    // With neither -tdx-collateral nor the development flag, the settings go on with no collateral
    // address and AllowNoCollateral false; makeTDXAppraiser's result then decides whether the
    // verifier starts.
    tdxSettings s{.Roots = std::move(*pool), .AllowNoCollateral = tdxNoCollateral, .Reference = reference};
    if (!tdxCollateral.empty()) {
      // The word "default" is replaced first, so the https test below sees the address that will
      // really be used.
      s.CollateralURL = tdxCollateral == "default" ? std::string(attestation::kIntelPCS) : tdxCollateral;
      if (!s.CollateralURL.starts_with("https://")) return base::Error("-tdx-collateral must be an https address");
      // The accepted statuses are set only together with a collateral address; without one
      // -tdx-accept has no effect.
      s.Accept = splitList(tdxAccept, true);
    }
    if (auto ok = add(makeTDXAppraiser(s)); !ok) return ok;
  }

  // Pinned keys and a key set address may be given together. Both go into one settings value and
  // make a single NVIDIA appraiser, not two.
  if (!nrasKeys.empty() || !nrasJWKS.empty()) {
    nvidiaSettings s{.Issuers = splitList(nrasIssuer, false), .Reference = reference};
    if (!nrasKeys.empty()) {
      auto pinned = loadNRASKeys(nrasKeys);
      if (!pinned) return pinned.error();
      s.Pinned = std::move(*pinned);
    }
    if (!nrasJWKS.empty()) {
      s.JWKSURL = nrasJWKS == "default" ? std::string(kNRASJWKS) : nrasJWKS;
      if (!s.JWKSURL.starts_with("https://")) return base::Error("-nras-jwks must be an https address");
      if (!nrasRoots.empty()) {
        auto pool = loadCertPool(nrasRoots);
        if (!pool) return pool.error();
        s.JWKSRoots = std::move(*pool);
      }
    }
    // Catches roots given next to pinned keys alone, before an appraiser is made that would leave
    // the roots unused.
    if (!nrasRoots.empty() && nrasJWKS.empty()) return base::Error("-nras-roots needs -nras-jwks");
    if (auto ok = add(makeNVIDIAAppraiser(s)); !ok) return ok;
  }
  // Reached with -nras-roots when neither key source was given, since the block above was then
  // skipped. Without this test the error would be about a missing appraiser, or there would be
  // none if another appraiser is configured.
  if (!nrasRoots.empty() && nrasJWKS.empty()) return base::Error("-nras-roots needs -nras-jwks");

  // A verifier without appraisers could not judge any evidence, so it refuses to start.
  if (appraisers.empty()) {
    return base::Error("no appraiser configured: give -snp-roots, -tdx-roots, -nras-keys or -nras-jwks");
  }
  if (tdxNoCollateral) base::log::Warn("TDX quotes are accepted without a TCB status check: development only");

  // Declared before stop and srv, so it is destroyed after both of them. The appraiser list is
  // moved out here and must not be used below.
  VerifierService v{.ID = id, .Key = *key, .Appraisers = std::move(appraisers), .MaxTTL = maxTTL};
  // The handlers are in place before the listener opens, so an interrupt right after the
  // announcement still stops the service gracefully.
  stopSignals stop(base::Background());
  auto srv = listenVerifier(v, listen);
  if (!srv) return srv.error();
  // Blocks here for the life of the service, until a stop signal ends the context.
  stop.context().Wait();
  // Requests still running after the grace are cut off; that is the stop asked for.
  (void)(*srv)->Shutdown(kStopGrace);
  return base::Ok();
}

}  // namespace garnock
