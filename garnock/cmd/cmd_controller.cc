// `garnock controller`: the coordinator of the network. Reads the catalog and every other
// input, refuses to start on anything it cannot use, restores the saved state, sets up
// mutual TLS when asked, starts the reaper (and, with a ledger, the reconciliation) and
// serves the controller API until the process is ended from outside.
//
// There is no shutdown step: every change is saved by the operation that makes it, so a
// controller killed at any moment restarts with every change it answered for.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/flag.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal_watch.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/loopback_guard.h"
#include "garnock/sched/profiles.h"
#include "garnock/trust/role_gate.h"
#include "garnock/controller/start_checks.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/trust/trust.h"
#include "pki/ca.h"
#include "pki/secret.h"
#include "tlog/publish.h"

namespace garnock {
namespace {

constexpr base::Duration kReapEvery = base::kSecond * 5;
constexpr base::Duration kReconcileEvery = base::kSecond * 5;

// One failed start-up step: an error record named after the step, then exit code 1.
int failed(std::string_view step, const base::Error& err) {
  base::log::Error(step, {{"err", err}});
  return 1;
}

// A command line that parses but cannot be used.
int unusable(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 2;
}

std::vector<std::string> listItems(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(list, ",")) {
    std::string item(base::TrimSpace(part));
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Without TLS no route checks who calls it, so the API must not be reachable from other
// machines.
bool loopbackOnly(const std::string& listen) {
  std::string host, port;
  if (!splitHostPort(listen, host, port)) return false;
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// One warning for a catalog member no record reads; "[2].sd.colour" names entry 2's model.
void warnUnknownMember(const std::string& file, const std::vector<CatalogModel>& catalog, const std::string& path) {
  std::string model, member = path;
  if (size_t close = path.find(']'); path.starts_with("[") && close != std::string::npos) {
    size_t i = 0;
    if (auto n = base::ParseInt(path.substr(1, close - 1))) i = size_t(*n);
    if (i < catalog.size()) model = catalog[i].Name;
    member = path.substr(close + 1);
    if (member.starts_with(".")) member.erase(0, 1);
  }
  base::log::Warn("catalog: member not known to this build, ignored",
                  {{"file", file}, {"model", model}, {"member", member}});
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

int cmdController(const Args& args) {
  base::flag::FlagSet fs("controller", base::flag::ErrorPolicy::kExitOnError);
  // Service, catalog, state, TLS and outside services.
  auto& listen = fs.String("listen", "127.0.0.1:18000", "listen address");
  auto& catalogPath = fs.String("catalog", "catalog.json", "model catalog");
  auto& statePath = fs.String("state", "", "file that keeps nodes and assignments across restarts");
  auto& tlsDir = fs.String("tls-dir", "", "directory for the CA (created on first run); enables mTLS");
  std::string joinTokens;
  pki::SecretVar(fs, &joinTokens, "join-tokens",
                 "role=token pairs, comma-separated, e.g. node=abc,gateway=def,ledger=ghi,operator=jkl");
  auto& certTTL = fs.Duration("cert-ttl", base::kHour * 720, "lifetime of issued certificates; components renew at two thirds");
  auto& startupGrace = fs.Duration("startup-grace", base::kMinute * 3,
                                   "how long an assigned engine may take to come up before the model is placed elsewhere "
                                   "(raise for large models or pipelines over slow links)");
  auto& fronts = fs.String("fronts", "",
                           "addresses that pass node connections through to this controller and its ledger "
                           "(comma-separated host:port[=site]), published signed at /v1/fronts for nodes to pick the "
                           "best path");
  auto& kekShares = fs.String("kek-shares", "",
                              "comma-separated files holding a quorum of master-key shares (needed for encrypted models)");
  auto& tlogURL = fs.String("tlog", "",
                            "publish every allowed or revoked software image to this transparency log (tlog/); an image "
                            "is not allowed unless the log takes it");
  std::string tlogToken;
  pki::SecretVar(fs, &tlogToken, "tlog-token", "the log's operator token (or $TLOG_ADMIN_TOKEN)");
  auto& ledgerURL = fs.String("ledger-url", "",
                              "the receipt ledger: given to nodes in their assignments (their receipts go there) and read "
                              "here to reconcile contributors' earnings");
  auto& redundancy = fs.String("redundancy", "",
                               "profiles file: add replicas for models with an availability target, settings by online "
                               "node count (empty: off)");
  // Trust, attestation and spot checks.
  auto& ownedConfidential = fs.Bool("owned-confidential", false, "let owned (non-TEE) nodes handle confidential data");
  auto& checkNew = fs.Float64("check-new", kDefaultCheckRates.New,
                              "fraction of requests spot-checked on volunteer and partner nodes without a settled record, "
                              "and on suspects");
  auto& checkSettled = fs.Float64("check-settled", kDefaultCheckRates.Settled,
                                  "fraction spot-checked on volunteer and partner nodes with a settled clean record");
  auto& settledAfter = fs.Int64("settled-after", kDefaultCheckRates.SettledAfter,
                                "clean spot checks in a row before a node gets -check-settled");
  fs.Func("check-partner",
          "no longer used: partner nodes follow -check-new and -check-settled like volunteers (accepted so old command "
          "lines still start)",
          [](std::string_view) -> base::Result<void> {
            base::log::Warn("-check-partner is ignored: partner nodes are checked like volunteers (-check-new, -check-settled)");
            return base::Ok();
          });
  fs.Func("role-gate",
          "what to do with a node that reports its measured roles but not the one a model needs: shadow (default: place "
          "it, log it), enforce (do not place it), off",
          [](std::string_view v) { return setRoleGate(v); }, [] { return std::string("shadow"); });
  auto& attestVerifiers = fs.String("attest-verifiers", "",
                                    "independent attestation verifiers as id=hex-ed25519-public-key,id=…; with "
                                    "-attest-quorum, a token they sign gives a node the tee trust level "
                                    "(设计-机密算力与奖励.md)");
  auto& attestQuorum = fs.Int64("attest-quorum", 0, "how many of the -attest-verifiers must sign a token (0: attestation off)");
  auto& attestTTL = fs.Duration("attest-ttl", base::kHour, "longest lifetime of an attestation token");
  auto& minTEEDeposit = fs.Float64("min-tee-deposit", 0,
                                   "credits the owner must have locked before a node may be attested (0: none)");
  auto& penalty = fs.Float64("penalty", 3, "times the forfeited earnings taken (deposit first) when fraud is confirmed");
  // Credits, prices and payouts.
  auto& prices = fs.String("prices", "",
                           "price list file (JSON, credits per model; see accounts): turns billing on, so every tenant "
                           "needs credits; empty: no billing. One object: credits per million input and output "
                           "tokens (in_per_m, out_per_m) or per_image, per_video_second, per_audio_second, for each "
                           "model under \"models\" and for the rest under \"default\"; credit_usd: one credit in US "
                           "dollars. Example: {\"credit_usd\": 0.01, \"default\": {\"in_per_m\": 2, \"out_per_m\": 6}, "
                           "\"models\": {\"tiny\": {\"in_per_m\": 1, \"out_per_m\": 3}}}");
  auto& nodeShare = fs.Float64("node-share", 0.7,
                               "share of a request's cost that goes to the account owning the node that served it");
  auto& confidentialPrice = fs.Float64("confidential-price", 1.5,
                                       "multiplier on the price, and on what the node's owner earns, for confidential "
                                       "requests served under a valid attestation");
  auto& secretPrice = fs.Float64("secret-price", 2, "the same for secret requests");
  auto& confidentialHold = fs.Duration("confidential-hold", base::kHour * 336,
                                       "how long earnings from confidential and secret requests are held");
  auto& earnHold = fs.Duration("earn-hold", base::kHour * 168,
                               "how long a node's earnings are held (spot checks can still catch it) before they can be "
                               "spent");
  auto& minDeposit = fs.Float64("min-deposit", 0,
                                "credits an account must lock as a deposit before it may add nodes (0: none)");
  auto& standbyRate = fs.Float64("standby-rate", 0,
                                 "spend-only credits per GPU-hour a volunteer's node earns while online and ready to "
                                 "serve (0: off)");
  auto& standbyCap = fs.Float64("standby-daily-cap", 0, "most standby credits one account gets per UTC day (0: no cap)");
  auto& standbyFree = fs.Float64("standby-min-free-gib", 8, "free GPU memory a node needs to count as ready for standby");
  auto& platformAccounts = fs.String("platform-accounts", "",
                                     "accounts that count as one owner (comma-separated): the seed servers' owners and "
                                     "the platform's own users of them; their use of those nodes is free (ownuse)");
  auto& payoutChannels = fs.String("payout-channels", "",
                                   "comma-separated payout channels open to requests (each is paid by an operator by "
                                   "hand; empty: payouts are closed)");
  auto& payoutMin = fs.Float64("payout-min", 0, "smallest payout request in credits (0: 1)");
  auto& payoutCooldown = fs.Duration("payout-cooldown", {}, "wait between a payout request and its approval (0: 24h)");
  auto& payoutCap = fs.Float64("payout-daily-cap", 0,
                               "most credits one account may ask to have paid out per 24 hours (0: no cap)");
  auto& payoutFee = fs.Float64("payout-fee", 0, "share of a payout kept as the service fee (0 to 0.5)");
  auto& payoutNoKYC = fs.Bool("payout-no-kyc", false, "pay out accounts that an operator has not verified (pilots only)");
  auto& accountMerge = fs.Bool("account-merge", false,
                               "open merging of accounts (moves payable earnings between accounts; off until legal "
                               "review)");
  // Tenant limits and autoscaling.
  auto& defaultTPM = fs.Int64("default-tpm", 0, "tokens per minute for every tenant without its own limit (0: none)");
  auto& defaultTPD = fs.Int64("default-tpd", 0, "tokens per day (UTC) for every tenant without its own limit (0: none)");
  const ScalePolicy scaleDefaults{};
  auto& scaleHigh = fs.Float64("scale-high", scaleDefaults.High,
                               "autoscaling: utilization above which a model gets another replica (models with "
                               "max_replicas)");
  auto& scaleLow = fs.Float64("scale-low", scaleDefaults.Low, "autoscaling: utilization below which a model may lose a replica");
  auto& scaleUp = fs.Duration("scale-up-after", scaleDefaults.UpAfter,
                              "autoscaling: how long the load must stay high before a replica is added");
  auto& scaleDown = fs.Duration("scale-down-after", scaleDefaults.DownAfter,
                                "autoscaling: how long the load must stay low before a replica is drained");
  auto& scaleCooldown = fs.Duration("scale-cooldown", scaleDefaults.Cooldown,
                                    "autoscaling: least time between two changes of one model");
  auto& scaleDrain = fs.Duration("scale-drain", scaleDefaults.DrainGrace,
                                 "autoscaling: how long a draining replica stays assigned after leaving the routing table");

  // 1. Flags.
  (void)fs.Parse(args);
  if (tlsDir.empty() && !loopbackOnly(listen)) {
    return unusable("-listen " + base::Quote(listen) +
                    ": without -tls-dir no route checks its caller, so the controller listens only on a loopback "
                    "address (127.0.0.1, ::1 or localhost)");
  }

  // 2-3. The catalog and its checks.
  std::vector<CatalogModel> catalog;
  {
    auto text = base::fs::ReadFile(catalogPath);
    if (!text) return failed("catalog", text.error());
    // Read as ever (a stored catalog may hold members of other builds), but an operator
    // learns which members this build passes over: a misspelt "vram_gb" is no longer silent.
    std::vector<std::string> unknown;
    if (auto ok = base::json::DecodeNotingUnknown(*text, catalog, unknown); !ok) {
      return failed("catalog", ok.error().wrap(catalogPath));
    }
    for (const std::string& path : unknown) warnUnknownMember(catalogPath, catalog, path);
    for (const CatalogModel& m : catalog) {
      if (auto ok = validateSDModel(m); !ok) return failed("catalog", ok.error());
    }
    if (auto ok = validateTerritories(catalog); !ok) return failed("catalog", ok.error());
    if (auto ok = validateScaling(catalog); !ok) return failed("catalog", ok.error());
  }

  // 4-5. The controller and its autoscaling marks.
  auto c = NewController(std::move(catalog));
  c->CatalogPath = catalogPath;
  if (!(0 < scaleLow && scaleLow < scaleHigh && scaleHigh <= 4)) {
    return failed("autoscaling marks", base::Error("need 0 < -scale-low < -scale-high <= 4"));
  }
  c->Scale = ScalePolicy{.High = scaleHigh,
                         .Low = scaleLow,
                         .UpAfter = scaleUp,
                         .DownAfter = scaleDown,
                         .Cooldown = scaleCooldown,
                         .DrainGrace = scaleDrain};
  c->CertTTL = certTTL;
  c->OwnedConfidential = ownedConfidential;

  // 6-10. Redundancy, spot checks, fronts, accounts, standby, ledger and attestation settings.
  if (!redundancy.empty()) {
    auto p = LoadProfiles(redundancy);
    if (!p) return failed("redundancy", p.error());
    c->Redundancy = *p;
  }
  c->CheckRates = {.New = checkNew, .Settled = checkSettled, .SettledAfter = settledAfter};
  c->StartupGrace = startupGrace;
  c->NodeShare = nodeShare;
  c->EarnHold = earnHold;
  auto frontList = parseFronts(fronts);
  if (!frontList) return failed("fronts", frontList.error());
  c->Fronts = std::move(*frontList);
  for (std::string& a : listItems(platformAccounts)) c->PlatformAccounts.push_back(std::move(a));
  c->StandbyRate = standbyRate;
  c->StandbyDailyCap = standbyCap;
  c->StandbyMinFreeGiB = standbyFree;
  c->LedgerURL = trimTrailingSlashes(ledgerURL);
  c->MinDeposit = minDeposit;
  c->Penalty = penalty;
  c->AttestQuorum = attestQuorum;
  c->AttestMaxTTL = attestTTL;
  c->MinTEEDeposit = minTEEDeposit;
  c->ClassPrice = {{"confidential", confidentialPrice}, {"secret", secretPrice}};
  c->ClassHold = {{"confidential", confidentialHold}, {"secret", confidentialHold}};

  // 11. Attestation verifiers.
  if (!attestVerifiers.empty()) {
    for (std::string_view raw : base::Split(attestVerifiers, ",")) {
      std::string_view item = base::TrimSpace(raw);
      auto eq = item.find('=');
      std::optional<std::string> key;
      if (eq != std::string_view::npos && eq > 0) {
        if (auto k = base::HexDecode(item.substr(eq + 1)); k && k->size() == 32) key = *k;
      }
      if (!key) return unusable("-attest-verifiers: " + base::Quote(raw) + " is not id=hex-ed25519-public-key");
      c->AttestVerifiers[std::string(item.substr(0, eq))] = *key;
    }
  }

  // 12. The transparency log.
  if (!tlogURL.empty()) c->Publish = tlog::Publisher{.url = tlogURL, .token = tlog::OperatorToken(tlogToken)};

  // 13. The quorum must be reachable.
  if (attestQuorum > static_cast<int64_t>(c->AttestVerifiers.size())) {
    return unusable("-attest-quorum is larger than the number of -attest-verifiers");
  }

  // 14. Tenant limits, payouts, merging.
  c->DefaultLimits = TenantLimits{.RPM = 0, .TPM = defaultTPM, .TPD = defaultTPD};
  for (std::string& ch : listItems(payoutChannels)) c->Payout.Channels.push_back(std::move(ch));
  c->Payout.Min = payoutMin;
  c->Payout.Cooldown = payoutCooldown;
  c->Payout.DailyCap = payoutCap;
  c->Payout.Fee = payoutFee;
  c->Payout.NoKYC = payoutNoKYC;
  c->AccountMerge = accountMerge;

  // 15. Prices.
  if (!prices.empty()) {
    auto text = base::fs::ReadFile(prices);
    if (!text) return failed("prices", text.error());
    auto list = std::make_shared<Prices>();
    if (auto ok = base::json::Decode(*text, *list); !ok) return failed("prices", ok.error().wrap(prices));
    c->Prices = std::move(list);
  }

  // 16. The master key.
  if (!kekShares.empty()) {
    auto shares = pki::readShares(kekShares);
    if (!shares) return failed("master key", shares.error());
    if (auto ok = c->SetKEK(*shares); !ok) return failed("master key", ok.error());
  }

  // 17. The saved state.
  if (!statePath.empty()) {
    if (auto ok = c->LoadState(statePath); !ok) return failed("state", ok.error());
  }

  // 18-19. The server and, with a TLS folder, the CA and the manifests it requires.
  base::http::ServerOptions opts;
  opts.headerTimeout = base::kSecond * 5;
  if (!tlsDir.empty()) {
    if (auto ok = c->enableTLS(opts, tlsDir, joinTokens); !ok) return failed("tls", ok.error());
    if (auto ok = checkCatalogManifests(c->Catalog, *c->CA); !ok) return failed("catalog", ok.error());
  }

  // The models no node can take yet, each with its reason (at first: no node is online).
  {
    std::lock_guard lock(c->mu);
    c->noteUnplacedLocked(*c->liveNodesLocked(c->Now()), c->Now());
  }

  // 20. The API; without TLS only for this machine's own programs (see loopback_guard.h).
  std::shared_ptr<LoopbackGuard> guard;
  base::http::Handler api = c->Handler();
  if (tlsDir.empty()) {
    std::string host, port;
    (void)splitHostPort(listen, host, port);  // checked by loopbackOnly
    guard = std::make_shared<LoopbackGuard>(host);
    api = guard->Wrap(std::move(api));
  }
  base::http::Server srv(std::move(api), std::move(opts));

  // The listener is bound first, so that a taken address ends the start before any
  // periodic pass runs, and the announced address is the one in use (port 0 included).
  if (auto ok = srv.Listen(listen); !ok) return failed("controller", ok.error());
  if (guard) guard->SetPort(srv.port());

  // 21-22. The periodic passes; they run until the process ends, like the controller.
  Controller* ctl = c.release();
  if (!ctl->LedgerURL.empty()) {
    std::thread([ctl] { ctl->ReconcileLoop(base::Background(), kReconcileEvery); }).detach();
  }
  std::thread([ctl] {
    for (;;) {
      std::this_thread::sleep_for(kReapEvery.chrono());
      ctl->Reap();
    }
  }).detach();

  // An interrupt or terminate folds the change record into the state file first, so the
  // state file alone holds everything, then ends the process as the signal would have.
  // mu stays held to the end, so that no batch is answered after the save.
  base::SignalWatch stopWatch({SIGINT, SIGTERM}, [ctl](int sig) {
    std::lock_guard lock(ctl->mu);
    bool dirty = false;
    {
      std::lock_guard f(ctl->fileMu);
      dirty = ctl->cdirty;
    }
    if (dirty) {
      if (auto saved = ctl->saveLocked(); !saved) {
        base::log::Error("saving controller state failed", {{"err", saved.error()}});
      }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  });

  // 23-24. Announce and serve until the process is ended from outside.
  base::log::Info("controller listening", {{"addr", srv.address()},
                                           {"models", static_cast<int64_t>(ctl->Catalog.size())},
                                           {"mtls", !tlsDir.empty()}});
  for (;;) ::pause();
}

}  // namespace garnock
