// The controller's whole state: its settings, the node registry, the plan of which node
// serves which model, and the records of catalog, scheduling, credits, tenant access and
// trust, all in one value behind one mutex.
//
// The controller command makes it with NewController, fills the settings, restores the
// saved state with LoadState, adds TLS, then serves. Every handler and periodic pass takes
// `mu`, changes the records, saves the whole state with saveLocked and releases `mu`. An
// operation whose name ends in "Locked" expects its caller to hold `mu` and neither takes
// nor releases it. Lock order: `mu` first, then a spool's own lock, `jmu` or `dmu`;
// `vaultMu` is never held together with `mu`.
//
//   auto c = garnock::NewController(catalog);
//   if (auto r = c->LoadState("state.json"); !r) ...;     // missing file: fresh start
//   {
//     std::lock_guard lock(c->mu);
//     c->trust[node] = "owned";
//     if (auto r = c->saveLocked(); !r) ...;              // answer 500, keep the change
//   }
//
// The settings (the capitalised fields) are written before the server starts and read
// without a lock afterwards; Catalog is the one exception and is replaced whole under `mu`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/time.h"
#include "garnock/controller/indexed_map.h"
#include "garnock/records/catalog_model.h"
#include "garnock/access/devices.h"
#include "garnock/controller/machines.h"
#include "garnock/controller/node_sets.h"
#include "garnock/ledger/api_share_earn.h"
#include "garnock/ledger/merge_result.h"
#include "garnock/ledger/recon_log.h"
#include "garnock/ledger/reconcile.h"
#include "garnock/ledger/standby.h"
#include "garnock/ledger/usage_daily.h"
#include "garnock/records/records.h"
#include "garnock/records/state_records_access.h"
#include "garnock/records/state_records_ledger.h"
#include "garnock/records/state_records_reach.h"
#include "garnock/records/state_records_scale.h"
#include "garnock/records/state_records_trust.h"
#include "garnock/records/usage.h"
#include "garnock/sched/gpu_member.h"
#include "receipt/spool/spool.h"

namespace pki {
class CA;
class Identity;
}  // namespace pki
namespace base::http {
struct ServerOptions;
}  // namespace base::http

namespace garnock {

class undoLog;
struct controllerState;
struct changePart;
struct GrantView;
struct DailyLine;
struct DailyReport;
struct Market;
struct PresenceRow;
struct OrgReport;

// Wakes every waiter at once, like closing a channel that is made anew after each wake:
// revocation-list requests wait on it for the next revocation.
class wakeSignal {
 public:
  uint64_t generation() const;
  // Wakes all waiters.
  void Notify();
  // Waits until the generation moves past `seen` or `timeout` passes; true when woken.
  bool WaitFor(uint64_t seen, base::Duration timeout) const;
  // Runs `fn` once, at the first wake after generation `seen` (at once when that has
  // come already), on the thread that wakes; `fn` must not block. Dropping the returned
  // registration before then unregisters it. A suspended long poll waits this way
  // without holding a thread.
  base::DoneCallback OnWake(uint64_t seen, std::function<void()> fn);
  // Blocks until at least `n` callbacks wait for the next wake (for tests).
  void AwaitWaiters(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t gen_ = 0;
  std::map<uint64_t, std::function<void()>> onWake_;
  uint64_t nextWaiter_ = 0;
};

class Controller {
 public:
  Controller() = default;
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- Settings ----
  bool AccountMerge = false;
  std::vector<CatalogModel> Catalog{};
  std::string CatalogPath{};
  base::Duration MaxAge = base::kSecond * 120;
  base::Duration Liveness = base::kSecond * 15;
  std::function<base::Time()> Now{};
  std::shared_ptr<const pki::CA> CA{};  // none: the API runs without roles
  std::map<std::string, std::string> JoinTokens{};  // role -> static join token
  base::Duration CertTTL = base::kHour * 720;
  base::Duration ReenrollWindow = base::kHour * 720;
  bool OwnedConfidential = false;
  std::map<std::string, std::string> AttestVerifiers{};  // verifier ID -> Ed25519 public key
  int64_t AttestQuorum = 0;
  base::Duration AttestMaxTTL{};
  double MinTEEDeposit = 0;
  // The transparency-log hook (kind, name, data); empty when no log is set.
  std::function<base::Result<void>(const std::string& kind, const std::string& name, const std::string& data)>
      Publish{};
  std::map<std::string, double> ClassPrice{};
  std::map<std::string, base::Duration> ClassHold{};
  int64_t AuditWindow = 20;
  double AuditThreshold = 0.7;
  double LikelihoodThreshold = -0.5;
  garnock::CheckRates CheckRates = kDefaultCheckRates;
  base::Duration RelayTTL = base::kSecond * 60;
  base::Duration SiteTTL{};  // 0 or less reads as 180 s
  std::vector<Front> Fronts{};
  base::Duration RevocationWait = base::kSecond * 25;
  std::string StatePath{};  // empty: the state lives in memory only
  base::Duration FailureCooldown = base::kSecond * 600;
  base::Duration StartupGrace = base::kSecond * 180;
  base::Duration LostAfter = base::kSecond * 60;
  double MinGain = 1.5;

  // ---- Locks and records ----
  std::mutex mu;
  std::mutex vaultMu;  // guards vaultMem and the vault files; never held with mu
  std::map<std::string, vaultRecord> vaultMem{};
  std::map<std::string, Descriptor> nodes{};
  std::map<std::string, std::string> keys{};  // node ID -> 32-byte Ed25519 public key
  std::map<std::string, Assignment> assigned{};
  std::map<std::string, instanceState> instances{};
  std::map<std::string, base::Time> assignedAt{};
  std::map<std::string, base::Time> seen{};
  base::Time restoredAt{};
  std::map<std::string, base::Time> cooldown{};  // node ID + "|" + model -> until
  std::map<std::string, bool> lostOnly{};
  std::map<std::string, std::string> unplacedWhy{};  // model -> why it was last logged as not placed; not saved
  std::map<std::string, std::string> migrating{};  // new node ID -> old node ID
  std::map<std::string, base::Time> revoked{};
  std::map<std::string, joinToken> tokens{};  // token hash -> token
  std::map<std::string, enrollment> enrolled{};
  std::shared_ptr<pki::Identity> tlsID{};
  std::map<std::string, relayEntry> relays{};
  std::map<std::string, siteEntry> sites{};
  std::map<std::string, std::string> trust{};
  std::map<std::string, APIKey> apiKeys{};
  indexedMap<std::shared_ptr<Account>> accounts{};
  // Shared with the batches on their way to disk, whose IDs it receives outside mu.
  std::shared_ptr<receipt::spool::Spool<base::Time>> charged{};
  std::string chargedPath{};
  // Charged requests of an older state file that are not in a spool on disk yet; saveLocked
  // writes them back under "charged" until they are, so none is lost.
  // Hashed: a usage batch enters a thousand IDs under mu, and only a whole save wants them
  // in order.
  std::unordered_map<std::string, base::Time> legacyCharged{};
  std::mutex jmu;  // guards jfile and jpath; taken while mu may be held
  int jfile = -1;
  std::string jpath{};
  std::mutex dmu;  // guards dfile and dpath; taken while mu may be held
  int dfile = -1;
  std::string dpath{};
  std::map<std::string, invite> invites{};  // code hash -> invite
  trialGate trials{};
  std::map<std::string, std::string> owners{};  // node ID -> account
  std::vector<OrgSpan> orgSpans{};
  std::map<std::string, NodeEarnings> nodeEarn{};
  std::map<std::string, std::vector<NodeDay>> nodeDays{};
  std::map<std::string, std::vector<hourStat>> modelHours{};
  std::map<std::string, double> keySpent{};
  std::map<std::string, std::string> nodeDevice{};  // node ID -> API key ID
  std::map<std::string, base::Time> keyLastUsed{};
  std::map<std::string, recoveryRecord> recovery{};
  std::map<std::string, std::string> installs{};  // installation hash -> tenant
  int64_t nextUID = 0;
  std::map<std::string, std::string> emails{};  // e-mail address -> tenant
  std::map<std::string, ::garnock::emailCode> emailCodes{};
  std::map<std::string, ::garnock::Payout> payouts{};
  std::map<std::string, TenantLimits> limits{};
  indexedMap<dayTokens> tokDay{};
  std::map<std::string, std::map<std::string, minuteUse>> gwUse{};  // not saved
  ScalePolicy Scale{};
  std::map<std::string, gwDemand> demand{};
  std::map<std::string, base::Time> rejectAt{};
  std::map<std::string, scaleState> scaleSt{};
  std::map<std::string, ScaleView> scaleView{};
  std::vector<ScaleEvent> scaleLog{};
  std::map<std::string, int64_t> target{};
  std::map<std::string, base::Time> draining{};
  std::shared_ptr<const Profiles> Redundancy{};
  std::map<std::string, double> avail{};
  base::Time availStart{};
  base::Time availAt{};
  std::string redScale{};
  RedundancyParams redParams{};
  std::map<std::string, int64_t> redKeep{};
  std::map<std::string, AttestRecord> attestRefs{};
  std::map<std::string, base::Time> apiEarnRefs{};
  std::map<std::string, apiPaidNote> apiPaid{};
  std::map<std::string, StandbyDay> standby{};
  base::Time standbyAt{};
  std::map<std::string, std::string> attestCur{};  // node ID -> attestation ref
  std::map<std::string, Measurement> measurements{};
  std::map<std::string, nonceRec> nonces{};
  std::map<std::string, int64_t> unattested{};
  TenantLimits DefaultLimits{};
  PayoutPolicy Payout{};
  std::map<std::string, std::shared_ptr<PayoutChannel>> payoutChannels{};
  std::vector<std::string> PlatformAccounts{};
  double NodeShare = 0;
  base::Duration EarnHold{};
  double StandbyRate = 0;
  double StandbyDailyCap = 0;
  double StandbyMinFreeGiB = 0;
  std::string LedgerURL{};
  double MinDeposit = 0;
  double Penalty = 0;
  std::map<std::string, earnRec> earnReq{};
  std::map<std::string, ledgerSeen> ahead{};
  uint64_t ledgerNext = 0;
  int64_t ledgerDNext = 0;
  base::Time ledgerSynced{};
  std::shared_ptr<const garnock::Prices> Prices{};
  std::map<std::string, std::vector<auditResult>> audits{};
  std::map<std::string, std::vector<auditResult>> suspects{};
  std::map<std::string, quarantine> quarantined{};
  std::map<std::string, int64_t> clean{};
  std::string kek{};  // the master key; never saved, wiped with the controller
  wakeSignal revWake{};

  // ---- The state file ----

  // Writes the state document to StatePath (nothing without one): a temporary file
  // ".controller-state-..." beside it, synced, renamed over it, owner-only. The previous
  // file stays when anything fails, and nothing in memory changes either way.
  base::Result<void> saveLocked();
  // Restores the saved state at start; a missing file is a fresh start. Takes mu itself.
  base::Result<void> LoadState(const std::string& path);

  // ---- The change record beside the state file (state_changes.cc) ----
  //
  // A change that touches a few records of a large state (a usage batch) appends the new
  // values of just those records to StatePath + ".changes" and syncs it, instead of
  // writing the whole state. The record's first line names the state file it continues
  // (by the SHA-256 of its bytes), so after any whole save a record left over from before
  // it is told apart and ignored. LoadState replays a matching record; RewriteState folds
  // it into a new state file in the background, the JSON made outside mu.

  // A charged usage batch on its way to disk. Under mu the batch copies the values it
  // touched (`change`); outside it, its own thread encodes them with its journal, daily
  // and spool lines; then whichever thread leads the next group writes the change lines of
  // every batch encoded so far in charge order, syncs the record once for all of them,
  // and writes their other lines with one write to each file.
  struct heldUsage {
    uint64_t seq = 0;  // the order the batches were charged in
    base::Time at{};
    std::shared_ptr<changePart> change;  // none: nothing to append (saved whole, or no charge)
    std::vector<journalLine> lines;
    std::vector<DailyLine> daily;
    std::vector<std::string> fresh;
    // Made outside mu by the batch's own thread.
    std::string changeText, journalText, dailyText, atJSON;
    std::shared_ptr<receipt::spool::Spool<base::Time>> spool;  // taken under mu with the charge
    // Under commitMu.
    bool encoded = false;
    bool done = false;
    base::Result<void> result = base::Ok();
  };
  // The values a usage batch touched, copied from the live records: what its change line
  // says. Nothing when the change cannot be said there (the state is then saved whole).
  std::shared_ptr<changePart> changePartLocked(const undoLog& undo, const std::vector<std::string>& fresh,
                                               base::Time at);
  // Saves the batch's change: `held.change` filled for a later append, or the state saved
  // whole now when the record cannot take the change (or cannot be appended to).
  base::Result<void> holdChangesLocked(const undoLog& undo, const std::vector<std::string>& fresh, base::Time at,
                                       heldUsage& held);
  // Appends the change lines of a group, holding mu; the state whole instead when the
  // record cannot take them. `fd`: a duplicate of the record to sync, or -1 when the lines
  // are on disk already (saved whole).
  base::Result<void> appendChangesLocked(std::string_view text, int& fd);
  // The same holding fileMu alone, for the usual case of an open record that takes the
  // lines; false (nothing appended) otherwise. Also while mu is held, with fileMu.
  bool appendChangesQuick(std::string_view text, int& fd);
  // Starts a fresh record for the state file as last saved; false when it cannot.
  bool startChangesLocked();
  // Whether cfile is open and still the file at cpath (fileMu held).
  bool recordIntact() const;
  // Closes cfile (mu held).
  void closeChangesLocked();
  // Starts the background rewrite when the record has grown enough (fileMu held).
  void noteChangesGrew();
  // Queues the batch (under mu) for the next group commit.
  std::shared_ptr<heldUsage> queueUsageLocked(heldUsage held);
  // Encodes the batch's lines outside mu, then returns once its group is on disk (or has
  // failed to get there): one thread at a time leads a group, the others wait.
  base::Result<void> awaitDurable(const std::shared_ptr<heldUsage>& held);
  // Writes one group: its change lines under mu, the sync outside it, then its spool,
  // journal and daily lines.
  base::Result<void> commitGroup(std::vector<std::shared_ptr<heldUsage>>& group);
  uint64_t chargeSeq = 0;  // batches queued since start (under mu)
  uint64_t wholeSeq = 0;   // of those, the ones the last whole save holds (see fileMu)
  std::mutex commitMu;     // guards usageQueue, the batches' flags and committing; taken after mu, never before it
  std::condition_variable committed;
  std::deque<std::shared_ptr<heldUsage>> usageQueue{};
  bool committing = false;
  // IDs the spool holds on disk now, to leave legacyCharged at the next hold of mu
  // (under commitMu).
  std::vector<std::string> spooledIDs{};
  // Erases spooledIDs from legacyCharged (mu held).
  void dropSpooledLocked();
  // A group whose save failed: its lines wait for the next group that reaches disk (which
  // is a whole save, since the record was closed). Touched only by the leading thread.
  std::vector<std::shared_ptr<heldUsage>> unsavedUsage{};
  // Writes the state whole when the change record has grown or aged enough; a whole save
  // that lands in between makes it drop its work. Takes mu itself, briefly.
  base::Result<void> RewriteState();
  std::string changesPath() const;
  // The document saveLocked writes, copied from the live records; without `bulk`, less
  // the two records that grow with the accounts ("accounts" and "tokens_day"), which the
  // background rewrite copies a slice at a time.
  controllerState stateDocLocked(bool bulk = true) const;
  // Starts a fresh record continuing the state whose bytes hash to `hash` (mu and fileMu held).
  void restartChangesLocked(const std::string& hash);
  // Applies the record continuing the state file whose bytes hash to `hash`, if there is
  // one, to `doc`; the number of changes applied.
  size_t replayChanges(controllerState& doc, const std::string& hash);
  // Guards the change record (cfile to stateBytes below), so that the thread leading a
  // group of usage batches appends their lines, and the background rewrite puts its new
  // state and record in place, without waiting for mu or stopping it. wholeSeq and
  // wholeSaves are written holding it (and mu, but for the rewrite's own count). Taken
  // after mu; saveLocked holds it throughout, so no rewrite lands after a whole save.
  std::mutex fileMu;
  int cfile = -1;             // the change record, open for appending; -1: none open
  std::string cpath{};        // the path cfile was opened at
  int64_t csize = 0;          // its bytes, first line included
  bool cdirty = false;        // it holds changes the state file lacks
  std::string stateHash{};    // of the state file's bytes as this process last wrote or read them
  uint64_t wholeSaves = 0;    // so that a background rewrite knows whether one came in between
  int64_t stateBytes = 0;
  std::mutex rewriteMu;       // guards the rewriter's flags and start; taken while mu may be held, never the other way
  std::condition_variable rewriteWake;
  bool rewriteStop = false;
  bool rewriteDue = false;
  std::thread rewriter{};

  // ---- TLS, enrolment, join tokens and revocation ----
  // (controller_tls.cc, enroll.cc, join_tokens.cc, admission.cc, revocation.cc)

  // Makes the controller the network's CA and gives it its identity, once at start after
  // LoadState: loads or creates the CA and "controller.key" in `folder`, issues the
  // controller's own certificate, stores the static "-join-tokens" pairs and puts the
  // identity's server settings (client certificate asked for, not required) into `server`.
  // The CA issues, and the identity checks peers, on `clock`.
  base::Result<void> enableTLS(base::http::ServerOptions& server, const std::string& folder,
                               const std::string& joinTokens, const base::Clock& clock = base::SystemClock());
  // POST /v1/enroll, open to every caller.
  void enroll(base::http::ResponseWriter& w, base::http::Request& r);
  // POST /v1/tokens: a one-time join token, answered once and kept as its hash.
  void issueToken(base::http::ResponseWriter& w, base::http::Request& r);
  // POST /v1/renew: a fresh certificate for the caller's own key and role.
  void renew(base::http::ResponseWriter& w, base::http::Request& r);
  // GET /v1/revoked?after=n, held until the count moves past n or RevocationWait passes.
  void revokedList(base::http::ResponseWriter& w, base::http::Request& r);
  void writeRevokedList(base::http::ResponseWriter& w);
  // POST /v1/revoke.
  void revoke(base::http::ResponseWriter& w, base::http::Request& r);

  // Whether identity `id` may enrol as `role` with `token` (empty: none): how it was
  // admitted ("one-time token", "static token", "known identity") or why not. On success
  // the enrolment is recorded and saved.
  base::Result<std::string> admitLocked(const std::string& id, const std::string& role, const std::string& token);
  // Records (role, now) as the identity's last enrolment and saves; a failed save is logged.
  void noteIssuedLocked(const std::string& id, const std::string& role);
  // Drops every one-time token that expired more than 24 hours ago, used or not.
  void pruneTokensLocked();
  // Revokes an identity for good: wakes the revocation long polls, refuses its new TLS
  // connections, drops its registration and migrations, releases its assignment, saves.
  void revokeLocked(const std::string& id, const std::string& reason, const std::string& by);

  // ---- Fronts and relays (reach_lists.cc) ----

  // GET /v1/fronts: the signed front list; 404 without fronts or without a CA.
  void frontList(base::http::ResponseWriter& w, base::http::Request& r);
  // POST /v1/relays: a relay's registration {"addr"}, listed for RelayTTL.
  void registerRelay(base::http::ResponseWriter& w, base::http::Request& r);
  // GET /v1/relays: the signed list of relays registered within RelayTTL, by ID.
  void relayList(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- Key, state and replica routes (state_routes.cc) ----

  // GET /v1/nodes/{id}/key: the node's public key in hex.
  void key(base::http::ResponseWriter& w, base::http::Request& r);
  // GET /v1/state: every registered node's name, OS, assignment and instance report.
  void state(base::http::ResponseWriter& w, base::http::Request& r);
  // GET /v1/replica/status: this controller is always the primary.
  void replicaStatus(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- Accounts (accounts.cc) ----

  // The account that receives what is charged under `tenant`: its MergedInto links
  // followed, at most 8 moves.
  std::string canonicalLocked(const std::string& tenant) const;

  // ---- The account journal and the charged-request set ----

  // The path of the account journal; empty without a state path.
  std::string journalPath() const;
  // The function every account carries: its entries go to the account journal.
  std::function<void(const AccountEntry&)> journalSink(const std::string& tenant);
  // Appends one journal line; failures are only logged.
  void journalWrite(const std::string& tenant, const AccountEntry& entry);
  // Every readable journal line in file order; an error only for a journal that exists and
  // cannot be read, or holds an overlong line.
  base::Result<void> readJournal(const std::function<void(const std::string& tenant, const AccountEntry&)>& f);
  // Sets each account's log to its newest 200 journal entries.
  void loadJournalTailLocked();
  // The charged-request spool, opened on first use at StatePath + ".charged" (memory only
  // when that fails or there is no state path).
  receipt::spool::Spool<base::Time>& chargedLocked();
  // Drops hour records older than 168 hours before `now`, and models left without any.
  void pruneModelHoursLocked(base::Time now);

  // ---- Credits, charging, API keys and limits (access/, ledger/) ----
  //
  // A change that answers only after its save (a usage batch, a credit, a new key) runs
  // with batchUndo set: every record it touches is kept there first, so a failed save
  // puts memory back as it was. While jheld is set the accounts' journal lines wait in it
  // and reach the journal only once the state holding them is saved.

  undoLog* batchUndo = nullptr;
  std::vector<journalLine>* jheld = nullptr;
  // The minute of each gateway instance's last report, for bounding gwUse without TLS.
  std::map<std::string, int64_t> gwMinute{};

  // The tenant's account, made empty (with its journal sink) when there is none.
  Account& accountLocked(const std::string& tenant);  // access/accounts.cc
  // GET /v1/accounts/{tenant}/history (ledger/history.cc).
  void accountHistory(base::http::ResponseWriter& w, base::http::Request& r);

  // Charging (ledger/usage.cc, ledger/usage_class.cc, ledger/own_use.cc).
  // The price list in force; none while billing is off (catalog/prices.cc).
  std::shared_ptr<const garnock::Prices> pricesLocked() const;
  // The multiplier of a data class.
  double classPrice(const std::string& dataClass) const;
  // The attestation record of a reference, or none (trust/attest_refs.cc).
  const AttestRecord* attestByRefLocked(const std::string& ref) const;
  // The billing class of a request and its multiplier; counts confidential requests that
  // a node served without a valid attestation.
  std::pair<std::string, double> paidClassLocked(base::Time now, const Usage& u);
  // The accounts that count as the node's owners.
  std::vector<std::string> ownersLocked(const std::string& node) const;
  bool ownUseLocked(const Usage& u) const;
  // The device-bound key behind a request's key, or empty.
  std::string machineKeyLocked(const std::string& keyID, const std::string& tenant) const;
  // POST /v1/usage.
  void recordUsage(base::http::ResponseWriter& w, base::http::Request& r);
  // A usage batch's turn at charging, in the order the batches came: held from before it
  // takes mu until done (or its end).
  class usageTurn {
   public:
    explicit usageTurn(Controller& c);
    ~usageTurn() { done(); }
    usageTurn(const usageTurn&) = delete;
    usageTurn& operator=(const usageTurn&) = delete;
    void done();

   private:
    Controller& c_;
    bool done_ = false;
  };
  std::mutex turnMu;  // guards turnNext and turnNow; never held with mu
  std::condition_variable turnMoved;
  uint64_t turnNext = 0;
  uint64_t turnNow = 0;
  // Hand-offs of a charged request, one per concern; each keeps what it changes in
  // batchUndo first.
  void earnLocked(base::Time now, const std::string& cls, double cost, double spendOnly, const Usage& u);
  void noteAPIPaidLocked(base::Time now, double cost, double spendOnly, const Usage& u);
  void noteModelLocked(base::Time now, double cost, const Usage& u);
  DailyLine dailyLineLocked(base::Time now, double charged, double prepaid, const Usage& u);
  void dailyWrite(const DailyLine& line);
  // Appends the lines with one write to each file; failures are only logged.
  void dailyWriteAll(const std::vector<DailyLine>& lines);
  void journalWriteAll(const std::vector<journalLine>& lines);
  // The same in two steps, so the encoding runs on the batch's own thread and the writes
  // of a group take one call: the lines' text, then appending text made so.
  static std::string dailyText(const std::vector<DailyLine>& lines);
  static std::string journalText(const std::vector<journalLine>& lines);
  void dailyAppend(const std::string& text);
  void journalAppend(const std::string& text);

  // API-share earnings (ledger/api_share_earn.cc). POST /v1/tenants/{tenant}/api-earnings.
  void apiEarn(base::http::ResponseWriter& w, base::http::Request& r);
  // The spend-only part of a report of `credits`: the whole of a report without parts,
  // else each part by its request's note (wholly spend-only without one), at most
  // `credits`; the notes it reads are used up, and kept in batchUndo first.
  double apiSpendOnlyLocked(const std::string& ref, const std::string& model, const std::vector<apiEarnPart>& parts,
                            double credits);

  // The daily usage file and its report (ledger/usage_daily.cc, ledger/daily_report.cc).
  // The level of a model as the catalog names it, or of the first levelled entry serving it.
  std::string levelOfLocked(const std::string& model) const;
  // StatePath + ".usage.jsonl"; empty without a state path.
  std::string dailyPath() const;
  // Every readable line in file order; errors as readJournal's.
  base::Result<void> readDaily(const std::function<void(const DailyLine&)>& f);
  base::Result<DailyReport> dailyReport(const std::string& from, const std::string& to, const std::string& tenant);
  // GET /v1/usage/daily.
  void dailyUsage(base::http::ResponseWriter& w, base::http::Request& r);

  // Organisations (ledger/orgs.cc, ledger/org_report.cc).
  // The organisation of the newest span of `account` covering `t`, or empty.
  std::string orgOfLocked(const std::string& account, base::Time t) const;
  // Fills the line's node_org, tenant_org and self_use as of `t`.
  void orgsOfUsageLocked(DailyLine& line, base::Time t) const;
  base::Result<OrgReport> orgReport(const std::string& from, const std::string& to, const std::string& org);
  // GET /v1/orgs, POST /v1/orgs, GET /v1/usage/orgs.
  void listOrgs(base::http::ResponseWriter& w, base::http::Request& r);
  void assignOrg(base::http::ResponseWriter& w, base::http::Request& r);
  void orgUsage(base::http::ResponseWriter& w, base::http::Request& r);

  // Payouts and KYC (ledger/payouts.cc).
  double payoutMin() const;
  base::Duration payoutCooldown() const;
  // The registered channel of that name, else a manual one when the name is open; none
  // when the channel is closed.
  std::shared_ptr<PayoutChannel> payoutChannelLocked(const std::string& name) const;
  // Why the account cannot be paid now; empty when it can.
  std::string payoutBlockLocked(const Account& a) const;
  ::garnock::Payout* openPayoutLocked(const std::string& tenant);
  // Ends a payout unpaid and gives its credits back, debt first.
  void returnPayoutLocked(::garnock::Payout& p, const std::string& status, const std::string& by,
                          const std::string& note, base::Time now);
  void finishPayoutLocked(::garnock::Payout& p, Account& a, const std::string& ref, base::Time now);
  // StatePath + ".payouts.jsonl"; empty without a state path.
  std::string payoutLogPath() const;
  // Appends the payout as it is now; a failure is only logged.
  void payoutLogLocked(const ::garnock::Payout& p);
  bool savePayoutChangeLocked(undoLog& undo, std::vector<journalLine>& lines, const ::garnock::Payout* logged);
  void requestPayout(base::http::ResponseWriter& w, base::http::Request& r);
  void listTenantPayouts(base::http::ResponseWriter& w, base::http::Request& r);
  void cancelPayout(base::http::ResponseWriter& w, base::http::Request& r);
  // The three decisions share one body: "approve", "reject" or "paid".
  void decidePayout(base::http::ResponseWriter& w, base::http::Request& r, const std::string& action);
  void approvePayout(base::http::ResponseWriter& w, base::http::Request& r);
  void rejectPayout(base::http::ResponseWriter& w, base::http::Request& r);
  void markPayoutPaid(base::http::ResponseWriter& w, base::http::Request& r);
  void listPayouts(base::http::ResponseWriter& w, base::http::Request& r);
  void setKYC(base::http::ResponseWriter& w, base::http::Request& r);

  // Account merge (ledger/merge.cc): the checks and the move, with mu held.
  std::variant<MergeResult, mergeRefusal> mergeLocked(const std::string& from, const std::string& to, base::Time now,
                                                      const std::string& by);
  // POST /v1/accounts/merge, registered only with AccountMerge.
  void mergeAccounts(base::http::ResponseWriter& w, base::http::Request& r);

  // Balances and account views (ledger/balances.cc).
  void listBalances(base::http::ResponseWriter& w, base::http::Request& r);
  void listAccounts(base::http::ResponseWriter& w, base::http::Request& r);
  void getAccount(base::http::ResponseWriter& w, base::http::Request& r);
  void creditAccount(base::http::ResponseWriter& w, base::http::Request& r);
  bool ownsQuarantinedLocked(const std::string& tenant) const;
  // What each delegated key with a budget may still spend (access/grants.cc).
  std::map<std::string, double> keyRoomsLocked() const;

  // Delegated keys (access/grants.cc): POST and GET /v1/tenants/{tenant}/grants and
  // POST .../grants/{id}/revoke.
  GrantView grantViewLocked(const APIKey& k) const;
  void makeGrant(base::http::ResponseWriter& w, base::http::Request& r);
  void listGrants(base::http::ResponseWriter& w, base::http::Request& r);
  void revokeGrant(base::http::ResponseWriter& w, base::http::Request& r);

  // Gateway sites (access/sites.cc): POST /v1/sites and the signed GET /v1/sites.
  void registerSite(base::http::ResponseWriter& w, base::http::Request& r);
  void siteList(base::http::ResponseWriter& w, base::http::Request& r);
  // How long a registration keeps a site listed and its name held.
  base::Duration siteTTL() const;

  // The tenants' vaults (access/vault.cc): GET and PUT /v1/tenants/{tenant}/vault. Each
  // takes `mu` only to resolve the account, then vaultMu.
  void vault(base::http::ResponseWriter& w, base::http::Request& r);
  void putVault(base::http::ResponseWriter& w, base::http::Request& r);
  // The account whose vault the request names, merges followed; answers the refusal and
  // gives none when there is no such account. Takes `mu` itself.
  std::optional<std::string> vaultAccount(base::http::ResponseWriter& w, base::http::Request& r);
  // "vault/<account>.json" beside the state file; empty without one.
  std::string vaultFile(const std::string& account) const;
  // The account's record, empty when it never wrote one or its file does not decode; an
  // error only when the file is there and cannot be read. Needs vaultMu.
  base::Result<vaultRecord> readVault(const std::string& account);

  // API keys (access/apikeys.cc, access/tenant_keys.cc).
  // Makes and stores a key, drawn again while its ID is taken; the caller saves.
  std::pair<std::string, APIKey> newAPIKeyLocked(const std::string& tenant, const std::string& cls, int64_t rpm,
                                                 const std::string& note);
  std::vector<APIKey> tenantKeysLocked(const std::string& tenant) const;
  std::vector<APIKey> ownKeysLocked(const std::string& tenant) const;
  void issueAPIKey(base::http::ResponseWriter& w, base::http::Request& r);
  void disableAPIKey(base::http::ResponseWriter& w, base::http::Request& r);
  void listAPIKeys(base::http::ResponseWriter& w, base::http::Request& r);
  void listTenantKeys(base::http::ResponseWriter& w, base::http::Request& r);
  void addTenantKey(base::http::ResponseWriter& w, base::http::Request& r);
  void disableTenantKey(base::http::ResponseWriter& w, base::http::Request& r);
  void renameTenantKey(base::http::ResponseWriter& w, base::http::Request& r);
  void revokeOtherTenantKeys(base::http::ResponseWriter& w, base::http::Request& r);

  // Whether an account of that name exists, as a record or as the tenant of any stored
  // key, disabled and delegated ones too (access/accounts.cc).
  bool tenantExistsLocked(const std::string& name) const;
  // A new recovery code for the account, replacing its old one; only its hash is kept.
  // The caller saves (ledger/recovery.cc).
  std::string newRecoveryLocked(const std::string& tenant);
  // POST /v1/tenants/{tenant}/recovery and POST /v1/recover (ledger/recovery.cc).
  void issueRecovery(base::http::ResponseWriter& w, base::http::Request& r);
  void recoverAccount(base::http::ResponseWriter& w, base::http::Request& r);
  // POST /v1/install: an installed client's first key, joining or making an account by
  // its e-mail address (ledger/install.cc).
  void installKey(base::http::ResponseWriter& w, base::http::Request& r);

  // Invites and sign-up (access/invites.cc, access/signup.cc, access/trial_gate.cc).
  // "revoked", "used up", "expired" or "valid", in that order of precedence.
  std::string inviteStatusLocked(const invite& inv) const;
  void issueInvite(base::http::ResponseWriter& w, base::http::Request& r);
  void listInvites(base::http::ResponseWriter& w, base::http::Request& r);
  void revokeInvite(base::http::ResponseWriter& w, base::http::Request& r);
  void signup(base::http::ResponseWriter& w, base::http::Request& r);
  // Trial claims under a new name and folds into an existing account (access/claim.cc).
  void claimTrial(base::http::ResponseWriter& w, base::http::Request& r);
  void claimInto(base::http::ResponseWriter& w, base::http::Request& r);
  // E-mail codes and key rotation (access/email.cc, access/key_rotate.cc).
  void emailCode(base::http::ResponseWriter& w, base::http::Request& r);
  // Uses up the address's code when `code` is right; otherwise an error whose words are
  // shown to the person. A wrong code is counted, not saved: the next save writes it.
  base::Result<void> checkEmailCodeLocked(const std::string& email, const std::string& code);
  void rotateKey(base::http::ResponseWriter& w, base::http::Request& r);

  // Limits and the gateways' minute exchange (access/limits.cc).
  void addTokensLocked(const std::string& tenant, int64_t tokens, base::Time t);
  std::map<std::string, int64_t> tokensTodayLocked(base::Time t) const;
  void setLimits(base::http::ResponseWriter& w, base::http::Request& r);
  void listLimits(base::http::ResponseWriter& w, base::http::Request& r);
  void exchangeMinute(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- The API (api.cc) ----

  // The router of every route under "/v1/", each behind its role check. Reads
  // AccountMerge once; called once at start, after LoadState and the TLS set-up.
  base::http::Handler Handler();
  // Wraps a route's handler in the role check: without a CA every caller passes;
  // otherwise a client certificate naming a role and ID is needed, a revoked identity and
  // a role outside `roles` are refused, and a self-only route's "{id}" must be the
  // caller's own ID.
  base::http::Handler need(base::http::Handler h, std::vector<std::string> roles, bool selfOnly);

  // ---- Live nodes and machines (machines.cc) ----

  // The nodes heard from within LostAfter of `now`, with their reports. The set is kept
  // from one call to the next and brought up to date, so hold it only under `mu` and only
  // while it is used.
  std::shared_ptr<const nodeMap> liveNodesLocked(base::Time now) const;
  mutable std::shared_ptr<nodeMap> liveCopy{};
  // Moves whenever a node joins or leaves liveCopy, or a report changes the node's share of
  // its machine's room.
  mutable uint64_t liveRoomsVersion = 0;
  // The machines of a set of nodes, by machine key.
  std::map<std::string, MachineRoom> machinesLocked(const nodeMap& set) const;
  // Adds to `excluded` every live node whose machine has GPU memory but too little of it
  // free for one node's share of `m`.
  void excludeNoRoomLocked(const nodeMap& live, nodeIDSet& excluded, const CatalogModel& m) const;
  // By node of `live`, in its order: whether the node's machine has GPU memory but too
  // little of it free for one node's share of `m` (what excludeNoRoomLocked leaves out).
  std::vector<bool> roomlessLocked(const nodeMap& live, const CatalogModel& m) const;
  // Whether excludeNoRoomLocked would leave no node of `live` outside `excluded`, found
  // without building the set.
  bool noRoomLeavesNoneLocked(const nodeMap& live, const nodeIDSet& excluded, const CatalogModel& m) const;
  // While one is alive, excludeNoRoomLocked over that very `live` set groups its nodes into
  // machines once instead of at every call; the set must not change meanwhile. Over the
  // set liveNodesLocked keeps, the grouping also outlives the pass, until liveRoomsVersion
  // moves.
  struct roomFrame;
  class roomPass {
   public:
    roomPass(Controller& c, const nodeMap& live);
    ~roomPass();
    roomPass(const roomPass&) = delete;
    roomPass& operator=(const roomPass&) = delete;

   private:
    Controller& c_;
  };
  std::shared_ptr<roomFrame> rooms{};
  std::shared_ptr<roomFrame> roomsKept{};  // the last pass's frame over liveCopy
  void roomsPlacedLocked(const nodeMap& live) const;
  // GET /v1/machines.
  void machineList(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- Own models (own_models.cc) ----

  // The one-node catalog entry of an own model that `node` reports, when its owner may
  // run it there.
  std::optional<CatalogModel> ownModelLocked(const std::string& node, const std::string& model) const;
  // The catalog entry behind a node's assignment: its own-model entry, or the catalog
  // entry of that exact name.
  std::optional<CatalogModel> modelOfLocked(const std::string& node, const Assignment& a) const;

  // The node's report behind ownModelLocked's entry; null when there is none.
  const OwnModel* ownReportLocked(const std::string& node, const std::string& model) const;
  // The entry of an own model as the node reported it, when ownModelLocked admits it.
  std::optional<OwnModel> ownEntryLocked(const std::string& node, const std::string& model) const;
  // Places owners' own models on their own free nodes, lowest node ID first.
  void placeOwnLocked(const nodeMap& live, base::Time now);
  // The manifest of an own model, signed now by a single-tier CA; none otherwise.
  std::optional<artifact::Signed> ownManifestLocked(const std::string& node, const std::string& model) const;
  // Whether the node's routing row may serve only its owners.
  bool privateLocked(const std::string& node) const;

  // ---- Release and re-planning (replan.cc) ----

  // Takes the node's model away with a cooldown of FailureCooldown (marked lost-only for
  // the reason "node lost"), releases its pipeline partners, re-plans and saves.
  void releaseLocked(const std::string& node, const std::string& reason);
  // Forgets the assignments whose model is gone; no cooldown, no save.
  void dropUncataloguedLocked();
  // Brings every catalog model up to its goal on live, free, cleared nodes with room.
  // Does not save: every caller does.
  void replanLocked();
  // Logs "model not placed" with the reason for every catalog model below its goal whose
  // reason differs from the one last logged for it (clear unplacedWhy to log them all
  // again). (unplaced.cc)
  void noteUnplacedLocked(const nodeMap& live, base::Time now);
  // Why no live node takes another replica of `m`; empty when no reason is found.
  std::string unplacedWhyLocked(const nodeMap& live, base::Time now, const CatalogModel& m) const;

  // ---- Node protocol (node_protocol.cc) ----

  // POST /v1/nodes, GET /v1/nodes/{id}/assignment, POST /v1/nodes/{id}/instances and
  // POST /v1/nodes/{id}/failures.
  void registerNode(base::http::ResponseWriter& w, base::http::Request& r);
  void assignment(base::http::ResponseWriter& w, base::http::Request& r);
  void report(base::http::ResponseWriter& w, base::http::Request& r);
  void failure(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- Routing table (clusters.cc) ----

  // GET /v1/clusters.
  void clusters(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- Trust and clearance (trust.cc) ----

  // The node's current attestation record when it is valid at `t`.
  std::optional<AttestRecord> attestOfLocked(const std::string& node, base::Time t) const;
  // The reference of the node's valid attestation record, or empty.
  std::string attestRefNowLocked(const std::string& node) const;
  // "tee" while the node holds a valid attestation, else its stored level.
  std::string effectiveTrustLocked(const std::string& node) const;
  // The clearance of the stored level alone.
  std::string baseClearanceLocked(const std::string& node) const;
  // The highest data class the node may handle now.
  std::string clearanceLocked(const std::string& node) const;
  // Why the node may not serve the model, or empty when it may.
  std::string whyNotLocked(const std::string& node, const CatalogModel& m) const;
  // Adds every live node that is quarantined or not cleared for the model.
  void excludeUnclearedLocked(const nodeMap& live, nodeIDSet& excluded, const CatalogModel& m) const;

  // ---- Attestation records and routes (trust/attest_*.cc) ----

  // Attestation runs only with a quorum above 0 and at least one verifier listed.
  bool attestEnabled() const;
  // GET /v1/nodes/{id}/attest/nonce and POST /v1/nodes/{id}/attest.
  void attestNonce(base::http::ResponseWriter& w, base::http::Request& r);
  void attestSubmit(base::http::ResponseWriter& w, base::http::Request& r);
  // GET /v1/attest/token/{ref} (open) and GET /v1/attest.
  void attestToken(base::http::ResponseWriter& w, base::http::Request& r);
  void attestList(base::http::ResponseWriter& w, base::http::Request& r);
  // POST /v1/nodes/{id}/attest/revoke.
  void revokeNodeAttest(base::http::ResponseWriter& w, base::http::Request& r);
  // PUT and DELETE /v1/attest/measurements/{hash}.
  void putMeasurement(base::http::ResponseWriter& w, base::http::Request& r);
  void revokeMeasurement(base::http::ResponseWriter& w, base::http::Request& r);
  // A node whose valid current record lists the device at `t`, or empty.
  std::string deviceHolderLocked(const std::string& device, base::Time t) const;
  // Ends the node's current record for `reason` at `t`; false when it has none or it was
  // revoked already.
  bool revokeAttestLocked(const std::string& node, const std::string& reason, base::Time t);

  // ---- Return of lost nodes (return_lost.cc) ----

  // Puts a model that the node lost back on it, when it is live and free again.
  bool returnLostLocked(const std::string& node, const nodeMap& live, base::Time now);
  // The live nodes that returnLostLocked may give a model back to, in ID order: those with
  // a lost-only mark, which are few beside the nodes.
  nodeIDSet lostNodesLocked(const nodeMap& live) const;
  // The same at the node's poll, for a node with a lost-only mark.
  bool returnLostOnPollLocked(const std::string& node);

  // ---- Model manifests (manifests.cc) ----

  // The signed manifest of a catalog model: the stored root-signed one with a two-tier
  // CA, one signed now with a single-tier CA; none without a CA or a SHA-256.
  std::optional<artifact::Signed> manifestLocked(const std::string& model) const;

  // ---- Scaling, redundancy and splits (autoscale.cc, redundancy.cc, split.cc, autosplit.cc) ----

  // The replica goal of an entry at `now`.
  int64_t goalLocked(base::Time now, const CatalogModel& m) const;
  // Extra replicas toward each model's availability target; nothing without profiles.
  void placeRedundantLocked(const nodeMap& live, base::Time now);
  // The node's failure domain: "owner:", "machine:" or "node:" and the key.
  std::string domainLocked(const std::string& node) const;
  // The model's whole replicas that are not draining, among `online`, sorted.
  std::vector<std::string> hotLocked(const nodeMap& online, const CatalogModel& m) const;
  // The chance that at least one of `list` can be reached, by failure domain.
  double predictedLocked(const std::vector<std::string>& list, double site) const;
  // One more replica of m, in a failure domain none of `hot` is in when one is free.
  std::optional<std::pair<std::string, Assignment>> spreadLocked(const std::vector<std::string>& hot,
                                                                 const nodeMap& online, const CatalogModel& m) const;
  // How many of `hot` the target needs, at most `maxHot`.
  int64_t keepLocked(const std::vector<std::string>& hot, int64_t maxHot, const CatalogModel& m) const;
  // GET /v1/redundancy.
  void redundancyView(base::http::ResponseWriter& w, base::http::Request& r);
  // Pipelines of m.Split nodes, m.Replicas of them.
  void placeSplitLocked(const nodeMap& live, nodeIDSet& excluded, base::Time now, const CatalogModel& m);
  // Automatic splits over the smallest group of nodes of one trust level.
  void placeAutoLocked(const nodeMap& live, nodeIDSet& excluded, base::Time now, const CatalogModel& m);
  // Each node's best GPU offer outside `excluded` among devices of at least leastMiB in all.
  std::vector<gpuMember> gpuMembersLocked(const nodeMap& nodes, const nodeIDSet& excluded, int64_t leastMiB) const;
  // The smallest group of one trust level on one machine that holds m, head first; empty
  // when none does.
  std::vector<gpuMember> autoGroupLocked(const nodeMap& live, const nodeIDSet& excluded, const CatalogModel& m) const;
  // Fills a head's "rpc" list once every worker runs.
  void rpcPeersLocked(Assignment& copy) const;

  // POST /v1/demand: a gateway's load and turned-away counts per model (demand.cc).
  void postDemand(base::http::ResponseWriter& w, base::http::Request& r);
  // GET /v1/scaling: the autoscaler's view of every scalable model and its last events.
  void scaling(base::http::ResponseWriter& w, base::http::Request& r);
  // The catalog entry a reported model name stands for: the entry of that name, else the
  // best-quality entry serving it; none when nothing matches.
  // Charges file their hourly statistics under the same entry (catalog/market.cc).
  const CatalogModel* resolveDemandLocked(const std::string& name) const;
  // Requests in flight or queued for catalog model `model`, over fresh demand reports.
  double loadLocked(const std::string& model, base::Time now) const;
  // The model's whole replicas on nodes not draining, sorted, and how many are not live.
  std::pair<std::vector<std::string>, int64_t> replicasLocked(const std::string& model, base::Time now) const;
  // The replica among `nodes` to remove first (not serving, then CPU, then slowest), or
  // none; nodes in a move and nodes `eligible` refuses are never chosen.
  std::optional<std::string> pickVictimLocked(const std::vector<std::string>& nodes, base::Time now,
                                              const std::function<bool(const std::string&)>& eligible = {}) const;
  // Cancels a replica that is not serving yet, or drains a serving one for DrainGrace.
  void drainLocked(const std::string& node, base::Time now, const std::string& why);
  // Records one scaling decision in the last-100 event log.
  void logScaleLocked(base::Time at, const std::string& model, int64_t from, int64_t to, const std::string& reason);
  // Drains one donor replica for a model below its catalog floor that no free node can take.
  bool freeStarvedLocked(base::Time now);

  // ---- The market view (catalog/market.cc) ----

  // GET /v1/market.
  void market(base::http::ResponseWriter& w, base::http::Request& r);
  // Every catalog model that owners may add a replica of, with its demand of the last
  // hour, day and week, by what one more replica would earn, highest first.
  Market marketLocked(base::Time now) const;

  // ---- The presence view (presence.cc) ----

  // GET /v1/presence: every registered node's machine, trust, owner, last contact, hold
  // and GPUs, by node ID.
  void presence(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- Catalog routes (catalog_routes.cc) ----

  // GET /v1/catalog.
  void catalogList(base::http::ResponseWriter& w, base::http::Request& r);
  // GET /v1/catalog/digests: the public, unencrypted model files a gateway may check.
  void catalogDigests(base::http::ResponseWriter& w, base::http::Request& r);
  // PUT /v1/catalog/{name}: adds the entry, or replaces the entry of that name in place.
  void catalogPut(base::http::ResponseWriter& w, base::http::Request& r);
  // DELETE /v1/catalog/{name}: removes the first entry of that name and its assignments.
  void catalogDelete(base::http::ResponseWriter& w, base::http::Request& r);
  // The whole-catalog check of an upload; reads only CA, so it needs no lock.
  base::Result<void> validateCatalog(const std::vector<CatalogModel>& catalog) const;
  // Writes `catalog` to CatalogPath (nothing without a path), keeping the previous bytes
  // beside it as ".prev".
  base::Result<void> persistCatalogLocked(const std::vector<CatalogModel>& catalog) const;

  // ---- The reaper and rebalancing (reaper.cc) ----

  // One periodic pass under `mu`: upkeep, credits falling due, lost nodes and engines
  // that never came up, autoscaling, re-planning and rebalancing, in that order.
  void Reap();
  // Settles the moves in flight and starts new ones toward clearly better live nodes;
  // saves before it returns.
  void rebalanceLocked(const nodeMap& live);

  // ---- Timed steps of scheduling, credits and trust that the reaper calls ----

  void sampleAvailLocked(base::Time now);        // redundancy.cc
  bool autoscaleLocked(base::Time now);          // autoscale.cc; true when it changed anything
  void pruneReconLocked(base::Time now);         // reconcile.cc
  void pruneNodeDaysLocked(base::Time now);      // earnings.cc
  void lapseAttestationsLocked(base::Time now);  // attest_lapse.cc
  bool standbyLocked(base::Time now);            // standby.cc
  bool releaseEarningsLocked(base::Time now);    // earnings.cc
  bool releaseDepositsLocked(base::Time now);    // deposits.cc

  // Reconciles with the receipt ledger once at once and then every `interval` until `ctx`
  // ends; returns at once without LedgerURL.
  void ReconcileLoop(const base::Context& ctx, base::Duration interval);
  // One reading of at most 1,000 pages from the saved cursors, each page applied under
  // `mu`; the fetch runs without it. Says whether anything changed, and why it stopped
  // early, both at once.
  reconcileRun ReconcileOnce(const base::Context& ctx, const ledgerFetch& fetch);
  // A ledger record (or dispute) read at `t`: settles its waiting charge, or waits for it.
  void ledgerSeenLocked(const std::string& id, const std::string& node, int64_t in, int64_t out, bool dispute,
                        base::Time t);
  // The account's organisation at noon UTC of `day`; empty when the day does not parse.
  std::string orgOnDayLocked(const std::string& account, const std::string& day) const;

  // ---- Earnings, deposits, trust and spot checks (ledger/, trust/) ----
  //
  // Journal lines of the timed credit steps (releases, forfeits, penalties) wait here
  // until a save holds the change they describe; a failed save leaves them for the next.
  std::vector<journalLine> heldLines{};
  // Holds the accounts' journal lines in heldLines from now on.
  void holdJournalLocked();
  // Stops holding, saves, and on success writes the held lines; a failure is logged.
  bool saveHeldLocked();

  void addNodeDayLocked(const std::string& node, const std::string& day, double credits);  // earnings.cc
  // The fraud penalty for `forfeited` credits, taken from the deposit first (deposits.cc).
  void slashLocked(Account& a, const std::string& node, base::Time t, double forfeited);
  // POST /v1/tenants/{tenant}/deposit and .../deposit/withdraw (deposit_routes.cc).
  void lockDeposit(base::http::ResponseWriter& w, base::http::Request& r);
  void withdrawDeposit(base::http::ResponseWriter& w, base::http::Request& r);

  // Standby pay (standby.cc). The free GPU memory a node needs to count as ready.
  int64_t standbyMinFreeMiB() const;
  standbyState standbyStatusLocked(const std::string& node, base::Time now) const;
  // Books the record's unbooked credits into the account; true when it booked any.
  bool flushStandbyLocked(const std::string& tenant, StandbyDay& day, base::Time now);
  // None while standby pay is off.
  std::optional<StandbyView> standbyViewLocked(const std::string& tenant, base::Time now) const;

  // The contributor routes (node_token.cc, contributions.cc): POST .../node-token,
  // GET .../contributions and GET .../eligibility under /v1/tenants/{tenant}.
  void nodeToken(base::http::ResponseWriter& w, base::http::Request& r);
  void contributions(base::http::ResponseWriter& w, base::http::Request& r);
  void eligibility(base::http::ResponseWriter& w, base::http::Request& r);
  // A view's first step: pays what has fallen due and saves when that changed anything;
  // a failed save is only logged.
  void releaseForViewLocked(base::Time now);

  // GET /v1/tenants/{tenant}/devices (access/devices.cc).
  void devices(base::http::ResponseWriter& w, base::http::Request& r);
  OwnedNode ownedNodeLocked(const std::string& node, base::Time t) const;
  // Marks the charge's share of its held earning verified or disputed (reconcile.cc).
  void settleReqLocked(const std::string& id, const earnRec& er, const ledgerSeen& seen);
  // The reconciliation file (recon_log.cc). Its lines wait in heldRecon, like the journal
  // lines of the timed steps, until a save holds the change they describe; saveHeldLocked
  // writes them. Nothing is kept or written without a state path.
  std::vector<ReconLine> heldRecon{};
  void holdReconLocked(ReconLine line);
  std::string reconPath() const;
  void reconWrite(const ReconLine& line);
  // Every readable line in file order; a missing file reads as empty.
  base::Result<void> readRecon(const std::function<void(const ReconLine&)>& f);

  // POST /v1/nodes/{id}/trust (trust/set_trust.cc).
  void setTrust(base::http::ResponseWriter& w, base::http::Request& r);
  // POST /v1/audits, GET /v1/audits, POST /v1/nodes/{id}/quarantine/confirm (trust/audits.cc).
  void recordAudit(base::http::ResponseWriter& w, base::http::Request& r);
  void auditSummary(base::http::ResponseWriter& w, base::http::Request& r);
  void confirmFraud(base::http::ResponseWriter& w, base::http::Request& r);
  // Marks the quarantine confirmed and applies the penalty once; false when not quarantined.
  bool confirmLocked(const std::string& node, const std::string& by, base::Time t);
  // The fraction of the node's requests that gateways should spot-check.
  double checkRateLocked(const std::string& node) const;
  // Gives the model back to its returning node when it still may and must run there.
  bool placeBackLocked(const std::string& node, const std::string& model, const nodeMap& live, base::Time t);

  // Rebuilds the master key from key shares and proves it on every sealed catalog entry
  // (kek.cc); takes `mu` itself.
  base::Result<void> SetKEK(const std::vector<std::string>& shares);
  // POST /v1/nodes/{id}/dek: a sealed model's data key for a cleared node (dek.cc).
  void releaseKey(base::http::ResponseWriter& w, base::http::Request& r);
};

// The UTC calendar day of a time, YYYY-MM-DD.
std::string dayOf(base::Time t);

// The GPUs a node contributes: the most non-CPU devices of one working backend; none for
// a node that serves only its owner's models (ledger/contributions.cc).
int64_t nodeContributedGPUs(const Descriptor& d);

// A controller with the defaults, the given catalog and every record empty; no input or
// output happens.
std::unique_ptr<Controller> NewController(std::vector<CatalogModel> catalog);

}  // namespace garnock
