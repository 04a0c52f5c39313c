// The state document, its save under the controller mutex and its load at start.
#include "garnock/controller/state.h"

#include "base/crypto/hash.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "pki/keyfile.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// Members whose value is absent or null leave the field alone; present ones are noted.
template <typename T>
void take(const base::json::Reader& r, std::set<std::string>& present, const char* key, T& out) {
  // LoadState asks for these notes through has(), which lets it tell a member missing from the
  // file, where the controller keeps its value, from one that is there but empty.
  if (r.get(key, out)) present.insert(key);
}

}  // namespace

// nodes, keys and assigned are written even when empty, the rest only when they hold something.
// The names in the file often differ from the fields (nodeEarn is "node_earnings", tokDay is
// "tokens_day") and must be the same in ReadJSON. A new field needs a line in ToJSON, ReadJSON,
// stateDocLocked and LoadState; without one of them it is silently lost over a restart.
ordered_json controllerState::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "nodes", nodes);
  ordered_json k = ordered_json::object();
  // Keys are raw bytes, which a JSON string cannot hold as they are, so they are wrapped here and
  // unwrapped by readBytes in ReadJSON.
  for (const auto& [id, key] : keys) k[id] = base::json::Bytes(key);
  o["keys"] = std::move(k);
  Put(o, "assigned", assigned);
  PutUnlessEmpty(o, "revoked", revoked);
  PutUnlessEmpty(o, "tokens", tokens);
  PutUnlessEmpty(o, "enrolled", enrolled);
  PutUnlessEmpty(o, "trust", trust);
  PutUnlessEmpty(o, "api_keys", apiKeys);
  PutUnlessEmpty(o, "quarantined", quarantined);
  PutUnlessEmpty(o, "clean", clean);
  PutUnlessEmpty(o, "accounts", accounts);
  PutUnlessEmpty(o, "charged", charged);
  PutUnlessEmpty(o, "invites", invites);
  PutUnlessEmpty(o, "owners", owners);
  PutUnlessEmpty(o, "node_earnings", nodeEarn);
  PutUnlessEmpty(o, "node_device", nodeDevice);
  PutUnlessEmpty(o, "node_days", nodeDays);
  PutUnlessEmpty(o, "model_hours", modelHours);
  PutUnlessEmpty(o, "key_spent", keySpent);
  PutUnlessEmpty(o, "key_last_used", keyLastUsed);
  PutUnlessEmpty(o, "recovery", recovery);
  PutUnlessEmpty(o, "installs", installs);
  PutUnlessEmpty(o, "next_uid", nextUID);
  PutUnlessEmpty(o, "emails", emails);
  PutUnlessEmpty(o, "email_codes", emailCodes);
  PutUnlessEmpty(o, "payouts", payouts);
  PutUnlessEmpty(o, "limits", limits);
  PutUnlessEmpty(o, "tokens_day", tokDay);
  PutUnlessEmpty(o, "earn_requests", earnReq);
  PutUnlessEmpty(o, "ledger_ahead", ahead);
  PutUnlessEmpty(o, "ledger_next", ledgerNext);
  PutUnlessEmpty(o, "ledger_dnext", ledgerDNext);
  PutUnlessEmpty(o, "attest_refs", attestRefs);
  PutUnlessEmpty(o, "api_earn_refs", apiEarnRefs);
  PutUnlessEmpty(o, "api_paid", apiPaid);
  PutUnlessEmpty(o, "standby", standby);
  PutUnlessEmpty(o, "attest_cur", attestCur);
  PutUnlessEmpty(o, "measurements", measurements);
  PutUnlessEmpty(o, "avail", avail);
  PutUnlessEmpty(o, "org_spans", orgSpans);
  return o;
}

void controllerState::ReadJSON(const base::json::Reader& r) {
  take(r, present, "nodes", nodes);
  // Read by hand because the values need readBytes. A "keys" member that is not an object is
  // treated as absent. Whether a key belongs to its ID is not checked here but in LoadState.
  if (base::json::Reader k = r.member("keys"); k.present() && k.isObject()) {
    present.insert("keys");
    for (size_t i = 0; i < k.size(); ++i) {
      base::json::Reader v = k.memberAt(i);
      std::string key;
      v.readBytes(key);
      keys[std::string(v.name())] = std::move(key);
    }
  }
  take(r, present, "assigned", assigned);
  take(r, present, "revoked", revoked);
  take(r, present, "tokens", tokens);
  take(r, present, "enrolled", enrolled);
  take(r, present, "trust", trust);
  take(r, present, "api_keys", apiKeys);
  take(r, present, "quarantined", quarantined);
  take(r, present, "clean", clean);
  take(r, present, "accounts", accounts);
  take(r, present, "charged", charged);
  take(r, present, "invites", invites);
  take(r, present, "owners", owners);
  take(r, present, "node_earnings", nodeEarn);
  take(r, present, "node_device", nodeDevice);
  take(r, present, "node_days", nodeDays);
  take(r, present, "model_hours", modelHours);
  take(r, present, "key_spent", keySpent);
  take(r, present, "key_last_used", keyLastUsed);
  take(r, present, "recovery", recovery);
  take(r, present, "installs", installs);
  take(r, present, "next_uid", nextUID);
  take(r, present, "emails", emails);
  take(r, present, "email_codes", emailCodes);
  take(r, present, "payouts", payouts);
  take(r, present, "limits", limits);
  take(r, present, "tokens_day", tokDay);
  take(r, present, "earn_requests", earnReq);
  take(r, present, "ledger_ahead", ahead);
  take(r, present, "ledger_next", ledgerNext);
  take(r, present, "ledger_dnext", ledgerDNext);
  take(r, present, "attest_refs", attestRefs);
  take(r, present, "api_earn_refs", apiEarnRefs);
  take(r, present, "api_paid", apiPaid);
  take(r, present, "standby", standby);
  take(r, present, "attest_cur", attestCur);
  take(r, present, "measurements", measurements);
  take(r, present, "avail", avail);
  take(r, present, "org_spans", orgSpans);
}

// saveLocked hashes exactly the bytes it writes and LoadState the bytes it reads, so the two
// hashes agree as long as the file is unchanged.
std::string EncodeState(const controllerState& doc) { return base::json::Indented(doc.ToJSON(), " "); }

// Copies the state while the caller holds mu, so the document is consistent and can be encoded
// without touching the live maps. Without bulk, accounts and tokDay stay empty, and ToJSON then
// leaves both members out.
controllerState Controller::stateDocLocked(bool bulk) const {
  controllerState doc;
  doc.nodes = nodes;
  doc.keys = keys;
  doc.assigned = assigned;
  doc.revoked = revoked;
  doc.tokens = tokens;
  doc.enrolled = enrolled;
  doc.trust = trust;
  doc.apiKeys = apiKeys;
  doc.quarantined = quarantined;
  doc.clean = clean;
  if (bulk) {
    // The live accounts are held by pointer, the document holds values, so each one is copied here
    // and changes to the live account do not reach the document.
    for (const auto& [tenant, account] : accounts) doc.accounts.emplace(tenant, accountForState(*account));
    doc.tokDay = tokDay;
  }
  doc.charged = std::map<std::string, base::Time>(legacyCharged.begin(), legacyCharged.end());
  doc.invites = invites;
  doc.owners = owners;
  doc.nodeEarn = nodeEarn;
  doc.nodeDevice = nodeDevice;
  doc.nodeDays = nodeDays;
  doc.modelHours = modelHours;
  doc.keySpent = keySpent;
  doc.keyLastUsed = keyLastUsed;
  doc.recovery = recovery;
  doc.installs = installs;
  doc.nextUID = nextUID;
  doc.emails = emails;
  doc.emailCodes = emailCodes;
  doc.payouts = payouts;
  doc.limits = limits;
  doc.earnReq = earnReq;
  doc.ahead = ahead;
  doc.ledgerNext = ledgerNext;
  doc.ledgerDNext = ledgerDNext;
  doc.attestRefs = attestRefs;
  doc.apiEarnRefs = apiEarnRefs;
  doc.apiPaid = apiPaid;
  doc.standby = standby;
  doc.attestCur = attestCur;
  doc.measurements = measurements;
  doc.avail = avail;
  doc.orgSpans = orgSpans;
  return doc;
}

// Copies without their logs, which live in the account journal; the live accounts stay.
Account accountForState(const Account& live) {
  Account copy = live;
  copy.Log.clear();
  return copy;
}

// The caller holds mu, and fileMu is taken inside it. That order, mu before fileMu, is also the
// one in LoadState; taking them the other way round elsewhere could deadlock. With an empty
// StatePath the call succeeds without writing.
base::Result<void> Controller::saveLocked() {
  if (StatePath.empty()) return base::Ok();
  const std::string bytes = EncodeState(stateDocLocked());
  // Under fileMu too, so that a background rewrite renaming its older state into place
  // cannot land after this one.
  std::lock_guard f(fileMu);
  // Mode 0600 keeps the file, which holds tokens and API key records, readable by its owner alone.
  // On failure the call returns before the lines below, so the counters, size and sequence go on
  // describing the last file that was written.
  if (auto r = base::fs::WriteAtomic(StatePath, bytes, 0600, ".controller-state-"); !r) return r;
  ++wholeSaves;
  // The hash ties the record of changes to this very file: LoadState passes the hash of the file
  // it read to replayChanges.
  restartChangesLocked(base::crypto::SHA256(bytes));
  stateBytes = int64_t(bytes.size());
  // mu has been held since the document was built, so the sequence number noted here belongs to
  // the state just written.
  wholeSeq = chargeSeq;
  return base::Ok();
}

// Reads, decodes, replays recorded changes, checks the keys and then takes the document over
// member by member. A missing file is a normal first start: the call succeeds, and StatePath is
// already set, so the next save creates the file. Any other read error, or a document that does
// not decode, is returned before the live maps are touched.
base::Result<void> Controller::LoadState(const std::string& path) {
  StatePath = path;
  auto bytes = base::fs::ReadFile(path);
  if (!bytes) {
    if (bytes.error().is(base::fs::ErrNotExist)) return base::Ok();
    return bytes.error();
  }
  controllerState doc;
  if (auto r = base::json::Decode(*bytes, doc); !r) {
    return base::Wrapf(r.error(), "controller state {}: {}", path, r.error().message());
  }
  // Taken over the bytes as read, before the replay, because the replay changes doc and not the
  // file.
  const std::string hash = base::crypto::SHA256(*bytes);
  const size_t replayed = replayChanges(doc, hash);

  std::lock_guard lock(mu);
  // A node's ID is derived from its key. All pairs are checked before the first member is moved,
  // so a mismatch does not leave the controller with half of the document.
  for (const auto& [id, key] : doc.keys) {
    if (pki::NodeID(key) != id) return base::Errorf("controller state {}: key for {} does not match its ID", path, id);
  }
  if (doc.has("nodes")) nodes = std::move(doc.nodes);
  if (doc.has("keys")) keys = std::move(doc.keys);
  if (doc.has("assigned")) assigned = std::move(doc.assigned);
  if (doc.has("revoked")) revoked = std::move(doc.revoked);
  if (doc.has("tokens")) tokens = std::move(doc.tokens);
  if (doc.has("enrolled")) enrolled = std::move(doc.enrolled);
  if (doc.has("trust")) trust = std::move(doc.trust);
  if (doc.has("api_keys")) apiKeys = std::move(doc.apiKeys);
  if (doc.has("quarantined")) quarantined = std::move(doc.quarantined);
  if (doc.has("clean")) clean = std::move(doc.clean);

  if (doc.has("accounts")) {
    accounts.clear();
    for (auto& [tenant, account] : doc.accounts) {
      auto a = std::make_shared<Account>(std::move(account));
      // Saved accounts are written without their logs. Each gets its sink and its place in the map
      // before loadJournalTailLocked runs below, so the journal step finds every restored account.
      a->sink = journalSink(tenant);
      accounts.emplace(tenant, std::move(a));
    }
    loadJournalTailLocked();
  }

  if (!doc.charged.empty()) {
    // Charged requests of an older file move into the charged-request spool; the ones that
    // do not reach a spool on disk stay in the document until they do.
    auto& spool = chargedLocked();
    for (const auto& [id, t] : doc.charged) {
      auto set = spool.Set(id, t);
      // Both conditions count: an entry that a spool took without being durable would be gone
      // after the next restart, so it stays in legacyCharged, which stateDocLocked writes back as
      // "charged".
      if (set && spool.durable()) {
        legacyCharged.erase(id);
      } else {
        legacyCharged[id] = t;
      }
    }
  }

  if (doc.has("invites")) invites = std::move(doc.invites);
  // Taken without has(), as are installs, nextUID, emails, emailCodes, ledgerNext and ledgerDNext:
  // when the file lacks one of them, the controller's value is replaced by the document's default
  // and not kept.
  orgSpans = std::move(doc.orgSpans);
  if (doc.has("owners")) owners = std::move(doc.owners);
  if (doc.has("node_device")) nodeDevice = std::move(doc.nodeDevice);
  if (doc.has("node_earnings")) nodeEarn = std::move(doc.nodeEarn);
  if (doc.has("node_days")) nodeDays = std::move(doc.nodeDays);
  if (doc.has("model_hours")) {
    modelHours = std::move(doc.modelHours);
    // Time has passed since the file was written, so the hours are pruned against the present
    // clock.
    pruneModelHoursLocked(Now());
  }
  if (doc.has("key_spent")) keySpent = std::move(doc.keySpent);
  if (doc.has("key_last_used")) keyLastUsed = std::move(doc.keyLastUsed);
  if (doc.has("recovery")) recovery = std::move(doc.recovery);
  installs = std::move(doc.installs);
  nextUID = doc.nextUID;
  emails = std::move(doc.emails);
  emailCodes = std::move(doc.emailCodes);
  if (doc.has("payouts")) payouts = std::move(doc.payouts);
  if (doc.has("limits")) limits = std::move(doc.limits);
  if (doc.has("tokens_day")) tokDay = std::move(doc.tokDay);
  if (doc.has("earn_requests")) earnReq = std::move(doc.earnReq);
  if (doc.has("ledger_ahead")) ahead = std::move(doc.ahead);
  ledgerNext = doc.ledgerNext;
  ledgerDNext = doc.ledgerDNext;
  if (doc.has("attest_refs")) attestRefs = std::move(doc.attestRefs);
  if (doc.has("standby")) standby = std::move(doc.standby);
  if (doc.has("api_earn_refs")) apiEarnRefs = std::move(doc.apiEarnRefs);
  if (doc.has("api_paid")) apiPaid = std::move(doc.apiPaid);
  if (doc.has("attest_cur")) attestCur = std::move(doc.attestCur);
  if (doc.has("measurements")) measurements = std::move(doc.measurements);
  if (doc.has("avail")) avail = std::move(doc.avail);

  // Restored nodes count as heard from, and restored assignments as made, at the restart.
  const base::Time now = Now();
  restoredAt = now;
  // seen and assignedAt are not part of the document. Without an entry made now, a restored node
  // would have no sign of life on record and could be taken for lost before it had a chance to
  // report.
  for (const auto& [id, d] : nodes) seen[id] = now;
  for (const auto& [id, a] : assigned) assignedAt[id] = now;
  instances.clear();
  {
    // The block ends before saveLocked is called below, because saveLocked locks fileMu itself and
    // would wait for ever on a lock still held here.
    std::lock_guard f(fileMu);
    stateHash = hash;
    stateBytes = int64_t(bytes->size());
  }
  if (replayed > 0) {
    // Folded into the state file at once, so the record starts afresh from the loaded state.
    base::log::Info("state changes replayed", {{"changes", int64_t(replayed)}});
    {
      std::lock_guard f(fileMu);
      cdirty = true;
    }
    // A failed save is logged and not returned: the loaded state, replayed changes included, is
    // already in memory and the controller can start with it.
    if (auto saved = saveLocked(); !saved) {
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
    }
  }
  base::log::Info("controller state loaded",
                  {{"nodes", int64_t(nodes.size())}, {"assignments", int64_t(assigned.size())}});
  return base::Ok();
}

}  // namespace garnock
