/*
 * Checks what a controller writes to its state file and what it takes back from it. A round trip
 * runs through LoadState, which also sets StatePath, and saveLocked, which the tests call with mu
 * held; `fill` supplies the records, both saved and unsaved. Account logs and charged request IDs
 * live in files of their own beside the state file, so several tests look at those files or at the
 * folder as well as the document. The StateRecords tests at the end need no controller: they
 * compare the JSON of single records, above all which unset fields are left out.
 */
#include "garnock/controller/state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "pki/keyfile.h"
#include "testing/standin/log_capture.h"

namespace garnock {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 2026-06-09T10:13:20.0000005Z. The 500 ns are there so that a time cut to seconds, milliseconds
// or microseconds anywhere on the way to disk and back shows up as a difference.
const base::Time kStateT0 = base::Time::Unix(1'781'000'000, 500);

using standin::LogCapture;

// Wraps NewController, which differs only in the capital letter, and stops its clock at `now`.
// Pruning by age and the restart time then give the same result on every run.
std::unique_ptr<Controller> newController(base::Time now = kStateT0) {
  auto c = NewController({});
  c->Now = [now] { return now; };
  return c;
}

// A failed read gives the error text in angle brackets, so a comparison that fails prints why the
// file could not be read instead of an empty string.
std::string readFile(const std::string& path) {
  auto r = base::fs::ReadFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. A
// path that cannot be examined gives 0, which never equals the 0600 the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names directly inside `folder`, subfolders included but not entered. They are sorted because
// readdir promises no order. A folder that cannot be opened gives the same empty list as an empty
// one.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the raw public key and puts the node ID derived from it into `id`. LoadState refuses a
// key that does not belong to its ID, so a fixture that is to be loaded needs a real pair. The key
// is new on each call, so no test may rely on a fixed ID.
std::string nodeKey(std::string& id) {
  std::string pub(base::crypto::Ed25519PublicOf(base::crypto::Ed25519GenerateKey()));
  id = pki::NodeID(pub);
  return pub;
}

// A controller with every saved record filled, and some that are never saved.
void fill(Controller& c) {
  std::string id;
  std::string pub = nodeKey(id);
  c.nodes[id] = Descriptor{.Node = "n", .OS = "linux", .Arch = "amd64", .Probed = kStateT0,
                           .Backends = {BackendStatus{.Engine = "cuda", .Status = "ok"}}};
  c.keys[id] = pub;
  // The workflow is raw JSON text, and its spacing matters: SaveLoadSaveIsByteIdentical looks for
  // `{"1": [2, 3]}` exactly as written here, so it must not be parsed and printed anew on the way.
  c.assigned[id] = Assignment{.Model = "m", .File = "m.gguf", .Engine = "cuda", .GPU = true,
                              .Workflow = *base::json::Raw::From(R"({"1": [2, 3]})"), .Ctx = 4096};
  // "zz" is set before "aa" so that the byte order of the keys in the file cannot come from the
  // order of insertion.
  c.revoked["zz"] = kStateT0;
  c.revoked["aa"] = kStateT0 + base::kSecond;
  c.tokens["h"] = joinToken{.Role = "node", .Expires = kStateT0, .Issuer = "op", .UsedAt = kStateT0};
  c.enrolled[id] = enrollment{.Role = "node", .Last = kStateT0};
  c.trust[id] = "owned";
  c.apiKeys["k1"] = APIKey{.ID = "k1", .Hash = "h", .Tenant = "t", .Class = "public", .RPM = 60,
                           .Grant = KeyGrant{.App = "app", .Budget = 5, .Created = kStateT0}};
  c.quarantined[id] = quarantine{.Reason = "r", .At = kStateT0, .Evidence = {auditResult{.Similarity = 0.25, .At = kStateT0}}};
  c.clean[id] = 3;
  auto a = std::make_shared<Account>();
  a->Tenant = "t";
  a->Gift = 10.5;
  // Put straight into Log without journalWrite, so it reaches neither the state file nor a
  // journal. The round trip relies on that when it expects state.json to be the only file in the
  // folder.
  a->Log = {AccountEntry{.At = kStateT0, .Kind = "gift", .Credits = 10.5}};
  a->Pending = {Earning{.Node = id, .Day = "2026-06-09", .Credits = 1, .Requests = 2, .Release = kStateT0}};
  a->Deposit.Gift = 2;
  c.accounts["t"] = a;
  c.invites["ih"] = invite{.Credits = 1, .Uses = 2, .Expires = kStateT0, .Issuer = "op", .Created = kStateT0};
  c.owners[id] = "t";
  c.nodeEarn[id] = NodeEarnings{.Requests = 1, .Credits = 0.5};
  c.nodeDevice[id] = "k1";
  c.nodeDays[id] = {NodeDay{.Day = "2026-06-09", .Credits = 1, .Requests = 1}};
  // The hour must be a recent one, since a load drops old hours. Here it is 1781000000 / 3600 =
  // 494722, and a reload one minute later still falls in that same hour.
  c.modelHours["m"] = {hourStat{.Hour = kStateT0.UnixSeconds() / 3600, .Requests = 4, .InTok = 100}};
  c.keySpent["k1"] = 0.125;
  c.keyLastUsed["k1"] = kStateT0;
  c.recovery["t"] = recoveryRecord{.Hash = "rh", .Created = kStateT0};
  c.installs["ih"] = "t";
  c.nextUID = 7;
  c.emails["a@b.c"] = "t";
  c.emailCodes["a@b.c"] = emailCode{.Hash = "eh", .Sent = kStateT0, .Expires = kStateT0, .Tries = 1};
  c.payouts["po-1"] = Payout{.ID = "po-1", .Tenant = "t", .Credits = 3, .Status = "requested", .Requested = kStateT0,
                             .Eligible = kStateT0};
  c.limits["t"] = TenantLimits{.TPM = 1000};
  c.tokDay["t"] = dayTokens{.Day = "2026-06-09", .Tokens = 99};
  c.earnReq["req"] = earnRec{.Node = id, .Day = "2026-06-09", .Credits = 0.1, .In = 1, .Out = 2, .At = kStateT0};
  c.ahead["req2"] = ledgerSeen{.Node = id, .Dispute = true, .At = kStateT0};
  // The largest unsigned 64-bit value: a detour through a double or a signed integer would change
  // its digits. The next field is negative to check that its sign survives too.
  c.ledgerNext = 18446744073709551615ull;
  c.ledgerDNext = -3;
  // Devices is set to an empty list, not left unset. The two are different values and the file has
  // to show `[]` here, or the reloaded record would not equal this one.
  c.attestRefs["ref"] = AttestRecord{
      .Ref = "ref",
      .Claims = attestation::Claims{.NodeID = id, .Devices = std::vector<std::string>{}, .Class = "secret",
                                    .E2EKey = "ek", .Issued = kStateT0, .Expires = kStateT0 + base::kHour},
      .Since = kStateT0,
      .Until = kStateT0 + base::kHour,
      .Sigs = {attestation::Sig{.Verifier = "v1", .Signature = std::string(64, '\x01')}},
      .E2E = e2e::PublicKey{.KEM = 0x20, .Key = std::string(32, '\x02')}};
  c.apiEarnRefs["aref"] = kStateT0;
  c.apiPaid["req3"] = apiPaidNote{.SpendOnly = 0.5, .At = kStateT0};
  c.standby["t"] = StandbyDay{.Day = "2026-06-09", .GPUHours = 1.5, .Credited = 0.25, .Flushed = kStateT0};
  c.attestCur[id] = "ref";
  c.measurements["abcd"] = Measurement{.Name = "img", .Added = kStateT0};
  c.avail[id] = 0.99;
  // One span is still open and one has an end, so both forms of the record pass through the file.
  // The open one must leave its end out, as the saved text may hold no null.
  c.orgSpans = {OrgSpan{.Account = "t", .Org = "uni", .From = kStateT0}, OrgSpan{.Account = "u", .Org = "x", .From = kStateT0,
                                                                          .To = kStateT0 + base::kHour}};
  // Never saved.
  c.seen[id] = kStateT0;
  c.instances[id] = instanceState{.instance = Instance{.Model = "m"}, .seen = kStateT0};
  c.cooldown[id + "|m"] = kStateT0;
  c.sites["s"] = siteEntry{};
  // Key material that must not reach the state file. The round trip checks that the text has no
  // "kek" key and that the reloaded controller's field is empty.
  c.kek = std::string(32, 'k');
}

// Calls NewController itself, not the helper above, because the helper replaces Now and the
// default clock is one of the things checked.
TEST(ControllerState, DefaultsOfANewController) {
  auto c = NewController({CatalogModel{.Name = "m"}});
  ASSERT_EQ(c->Catalog.size(), 1u);
  EXPECT_EQ(c->MaxAge, base::kSecond * 120);
  EXPECT_EQ(c->Liveness, base::kSecond * 15);
  EXPECT_EQ(c->CertTTL, base::kHour * 720);
  EXPECT_EQ(c->ReenrollWindow, base::kHour * 720);
  EXPECT_EQ(c->AuditWindow, 20);
  EXPECT_EQ(c->AuditThreshold, 0.7);
  EXPECT_EQ(c->LikelihoodThreshold, -0.5);
  EXPECT_EQ(c->CheckRates.New, 0.2);
  EXPECT_EQ(c->CheckRates.Settled, 0.05);
  EXPECT_EQ(c->CheckRates.SettledAfter, 2000);
  EXPECT_EQ(c->RelayTTL, base::kSecond * 60);
  // A zero duration, unlike the other time settings checked here: a new controller starts with no
  // SiteTTL set.
  EXPECT_EQ(c->SiteTTL, base::Duration());
  EXPECT_EQ(c->RevocationWait, base::kSecond * 25);
  EXPECT_EQ(c->FailureCooldown, base::kSecond * 600);
  EXPECT_EQ(c->StartupGrace, base::kSecond * 180);
  EXPECT_EQ(c->LostAfter, base::kSecond * 60);
  EXPECT_EQ(c->MinGain, 1.5);
  EXPECT_EQ(c->Scale.High, 0.8);
  EXPECT_EQ(c->Scale.Low, 0.3);
  EXPECT_EQ(c->Scale.UpAfter, base::kSecond * 30);
  EXPECT_EQ(c->Scale.DownAfter, base::kSecond * 300);
  EXPECT_EQ(c->Scale.Cooldown, base::kSecond * 60);
  EXPECT_EQ(c->Scale.DrainGrace, base::kSecond * 20);
  EXPECT_EQ(c->Scale.DemandTTL, base::kSecond * 15);
  EXPECT_EQ(c->Scale.RejectWindow, base::kSecond * 30);
  EXPECT_EQ(c->Scale.DefaultSlots, 4);
  EXPECT_FALSE(c->CA);
  EXPECT_FALSE(c->Publish);
  ASSERT_TRUE(c->Now);
  // Both sides read the running clock at slightly different moments, so the check allows a minute
  // either way instead of asking for equality.
  EXPECT_LT((c->Now() - base::SystemClock().Now()).Abs(), base::kMinute);
  EXPECT_TRUE(c->StatePath.empty());
}

// No file is a success, not an error, and nothing is logged about it. The load still records the
// path, which is what lets the later save create the file.
TEST(ControllerState, MissingFileIsAFreshStartAndTheFirstSaveCreatesIt) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  auto c = newController();
  LogCapture log;
  ASSERT_TRUE(c->LoadState(path));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(c->StatePath, path);
  EXPECT_TRUE(c->nodes.empty());
  EXPECT_FALSE(base::fs::Exists(path));
  std::lock_guard lock(c->mu);
  ASSERT_TRUE(c->saveLocked());
  // With nothing to save, the first three maps are written as empty objects and the other records
  // are left out entirely. An added record that is written while empty would break this text.
  EXPECT_EQ(readFile(path), "{\n \"nodes\": {},\n \"keys\": {},\n \"assigned\": {}\n}");
  EXPECT_EQ(modeOf(path), 0600u);
}

// An empty StatePath means the controller runs in memory: saving reports success, a journal write
// has no file to go to, and the charged set still accepts IDs although its path is empty.
TEST(ControllerState, WithoutAPathNothingIsWritten) {
  base::fs::TempDir dir;
  auto c = newController();
  fill(*c);
  std::lock_guard lock(c->mu);
  ASSERT_TRUE(c->saveLocked());
  c->journalWrite("t", AccountEntry{.Kind = "gift"});
  EXPECT_EQ(c->chargedLocked().path(), "");
  EXPECT_TRUE(c->chargedLocked().Set("r", kStateT0));
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_TRUE(c->StatePath.empty());
}

TEST(ControllerState, SaveLoadSaveIsByteIdentical) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  auto c = newController();
  // Loading a file that does not exist yet is how the controller gets its StatePath; without it
  // the save below would succeed and write nothing.
  ASSERT_TRUE(c->LoadState(path));
  fill(*c);
  {
    std::lock_guard lock(c->mu);
    ASSERT_TRUE(c->saveLocked());
  }
  const std::string first = readFile(path);
  EXPECT_EQ(modeOf(path), 0600u);
  // One space per level, map keys in byte order, no empty optional keys, no log, the
  // never-saved records absent.
  EXPECT_THAT(first, HasSubstr("\n \"nodes\": {\n  \""));
  EXPECT_LT(first.find("\"aa\":"), first.find("\"zz\":"));
  EXPECT_THAT(first, Not(HasSubstr("\"log\"")));
  EXPECT_THAT(first, Not(HasSubstr("\"charged\"")));
  EXPECT_THAT(first, Not(HasSubstr("\"cooldown\"")));
  EXPECT_THAT(first, Not(HasSubstr("\"kek\"")));
  EXPECT_THAT(first, Not(HasSubstr(": null")));
  EXPECT_THAT(first, HasSubstr("\"workflow\": {\"1\": [2, 3]}"));
  EXPECT_THAT(first, HasSubstr("\"ledger_next\": 18446744073709551615"));
  EXPECT_THAT(first, HasSubstr("\"devices\": []"));
  // Every top-level key of the document appears once, in the document's order.
  auto parsed = base::json::Parse(first);
  ASSERT_TRUE(parsed);
  std::vector<std::string> order;
  for (const auto& [k, v] : parsed->items()) order.push_back(k);
  // Since `fill` sets a value in every saved record, a record missing from the encoder shows up
  // here as a missing key. A new saved record needs an entry both in `fill` and at its place in
  // this list.
  EXPECT_EQ(order,
            (std::vector<std::string>{"nodes", "keys", "assigned", "revoked", "tokens", "enrolled", "trust", "api_keys",
                                      "quarantined", "clean", "accounts", "invites", "owners", "node_earnings",
                                      "node_device", "node_days", "model_hours", "key_spent", "key_last_used",
                                      "recovery", "installs", "next_uid", "emails", "email_codes", "payouts", "limits",
                                      "tokens_day", "earn_requests", "ledger_ahead", "ledger_next", "ledger_dnext",
                                      "attest_refs", "api_earn_refs", "api_paid", "standby", "attest_cur",
                                      "measurements", "avail", "org_spans"}));

  // The clock is one minute later than the one that wrote the file. That tells the restart time
  // apart from the times in the records, and the equal bytes below then also show that a save does
  // not write the current time.
  auto back = newController(kStateT0 + base::kMinute);
  ASSERT_TRUE(back->LoadState(path));
  {
    std::lock_guard lock(back->mu);
    ASSERT_TRUE(back->saveLocked());
  }
  EXPECT_EQ(readFile(path), first);
  // Restored nodes count as seen and assignments as made at the restart; no instances.
  EXPECT_EQ(back->restoredAt, kStateT0 + base::kMinute);
  ASSERT_EQ(back->seen.size(), 1u);
  EXPECT_EQ(back->seen.begin()->second, back->restoredAt);
  EXPECT_EQ(back->assignedAt.begin()->second, back->restoredAt);
  EXPECT_TRUE(back->instances.empty());
  EXPECT_TRUE(back->kek.empty());
  // The sink is a function and cannot come from the file, so the load has to attach it again;
  // without it, later entries of this account would not get to the journal.
  EXPECT_TRUE(back->accounts.at("t")->sink);
  EXPECT_EQ(back->attestRefs, c->attestRefs);
  EXPECT_EQ(back->assigned, c->assigned);
  EXPECT_EQ(back->orgSpans, c->orgSpans);
  // Nothing but the state file and the account journal is beside it.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
}

// The descriptor and the trust entry are fine by themselves, yet they must not be applied either:
// one bad key refuses the whole document and leaves the controller empty, not half loaded.
TEST(ControllerState, AKeyThatDoesNotMatchItsIDIsRefusedAndNothingApplied) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  std::string id, other;
  // Only the ID of this first pair is used. The key comes from the second pair, so it is a
  // well-formed key that belongs to a different ID.
  nodeKey(id);
  std::string wrong = nodeKey(other);
  controllerState doc;
  doc.keys[id] = wrong;
  doc.nodes[id] = Descriptor{.Node = "n"};
  doc.trust[id] = "owned";
  // Encoded directly from the document, since this pairing is put on disk without a controller
  // having to hold it first.
  ASSERT_TRUE(base::fs::WriteAtomic(path, EncodeState(doc)));
  auto c = newController();
  auto r = c->LoadState(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "controller state " + path + ": key for " + id + " does not match its ID");
  EXPECT_TRUE(c->nodes.empty());
  EXPECT_TRUE(c->keys.empty());
  EXPECT_TRUE(c->trust.empty());
  EXPECT_TRUE(c->seen.empty());
}

TEST(ControllerState, UndecodableDocumentsAndReadErrors) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  // Three ways to fail: text cut short, an array where a map of nodes belongs, and a key value
  // that does not decode. Each error must start with the path, so that the message says which file
  // is at fault.
  for (const char* bad : {"{", R"({"nodes": []})", R"({"keys": {"x": "%%"}})"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(path, bad));
    auto r = newController()->LoadState(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("controller state " + path + ": ")) << bad;
  }
  // A path that exists but cannot be read as a file is an error, unlike a missing one. Taken as a
  // fresh start, it would let a controller run on empty state although something is there.
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("folder")));
  EXPECT_FALSE(newController()->LoadState(dir.Path("folder")));
}

// A null map loads like an absent one, and an unknown key is passed over. The trust entry is kept
// although the file has neither a descriptor nor a key for "n".
TEST(ControllerState, MissingOrNullMapsStayEmpty) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  ASSERT_TRUE(base::fs::WriteAtomic(path, R"({"nodes":null,"trust":{"n":"owned"},"unknown":1})"));
  auto c = newController();
  ASSERT_TRUE(c->LoadState(path));
  EXPECT_TRUE(c->nodes.empty());
  EXPECT_TRUE(c->keys.empty());
  EXPECT_TRUE(c->assigned.empty());
  EXPECT_EQ(c->trust.at("n"), "owned");
}

// The limit is seven days, 168 hours, counting the current one. With the current hour at 494722,
// an entry for 494554 (168 back) is dropped and one for 494555 (167 back) stays. A model left with
// no hours loses its map entry too, so "old" is gone and "mixed" keeps one.
TEST(ControllerState, OldModelHoursArePrunedAtLoad) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  const int64_t hour = kStateT0.UnixSeconds() / 3600;
  controllerState doc;
  doc.modelHours["old"] = {hourStat{.Hour = hour - 168, .Requests = 1}};
  doc.modelHours["mixed"] = {hourStat{.Hour = hour - 168, .Requests = 1}, hourStat{.Hour = hour - 167, .Requests = 2}};
  ASSERT_TRUE(base::fs::WriteAtomic(path, EncodeState(doc)));
  auto c = newController();
  ASSERT_TRUE(c->LoadState(path));
  EXPECT_EQ(c->modelHours.count("old"), 0u);
  ASSERT_EQ(c->modelHours.at("mixed").size(), 1u);
  EXPECT_EQ(c->modelHours.at("mixed")[0].Requests, 2);
}

TEST(ControllerState, AccountLogsComeBackFromTheJournal) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  {
    auto c = newController();
    ASSERT_TRUE(c->LoadState(path));
    std::lock_guard lock(c->mu);
    // An account built by hand has no sink, so the loop below has to write each entry to the
    // journal itself in addition to adding it to Log.
    auto a = std::make_shared<Account>();
    a->Tenant = "t";
    c->accounts["t"] = a;
    for (int i = 0; i < 250; ++i) {
      AccountEntry e{.At = kStateT0, .Kind = "usage", .Credits = -double(i), .Request = "r" + std::to_string(i)};
      a->Log.push_back(e);
      c->journalWrite("t", e);
    }
    // Journal lines for a tenant that the state file does not know must be passed over at load,
    // not turned into an account. The count of "ghost" further down checks this.
    c->journalWrite("ghost", AccountEntry{.At = kStateT0, .Kind = "gift"});
    ASSERT_TRUE(c->saveLocked());
    EXPECT_THAT(readFile(path), Not(HasSubstr("\"log\"")));
  }
  EXPECT_EQ(modeOf(path + ".accounts.jsonl"), 0600u);
  auto c = newController();
  ASSERT_TRUE(c->LoadState(path));
  EXPECT_EQ(c->accounts.count("ghost"), 0u);
  const auto& log = c->accounts.at("t")->Log;
  // The journal holds 250 entries for "t", r0 to r249, and a load brings back the newest 200,
  // oldest first: 250 - 200 = 50, so the log starts at r50.
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().Request, "r50");
  EXPECT_EQ(log.back().Request, "r249");
  // The restored account's sink writes on into the journal.
  c->accounts.at("t")->sink(AccountEntry{.At = kStateT0, .Kind = "gift", .Credits = 1, .Note = "again"});
  // The caller hands the sink an entry alone; the tenant in the line comes from the sink, which
  // the load tied to this account.
  EXPECT_THAT(readFile(path + ".accounts.jsonl"), HasSubstr(R"({"tenant":"t","entry":{"at":)"));
  EXPECT_THAT(readFile(path + ".accounts.jsonl"), HasSubstr(R"("note":"again"}})"));
}

// Charged requests of an older state file move into the spool beside it; while that spool
// cannot be opened they stay in the state file, and once it can they leave it.
TEST(ControllerState, LegacyChargedMovesIntoTheSpool) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("state.json");
  controllerState doc;
  doc.charged["req-1"] = kStateT0;
  doc.charged["req-2"] = kStateT0 + base::kSecond;
  // Serves twice: as the file each case starts from and, in the second case, as the exact bytes a
  // save has to give back while the entries cannot move.
  const std::string legacy = EncodeState(doc);

  {  // The spool opens: the entries are in its file and the next save has no "charged".
    ASSERT_TRUE(base::fs::WriteAtomic(path, legacy));
    auto c = newController();
    ASSERT_TRUE(c->LoadState(path));
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->chargedLocked().Get("req-2"), kStateT0 + base::kSecond);
    EXPECT_TRUE(c->legacyCharged.empty());
    ASSERT_TRUE(c->saveLocked());
    EXPECT_THAT(readFile(path), Not(HasSubstr("charged")));
    EXPECT_THAT(readFile(path + ".charged"), HasSubstr(R"({"op":"set","key":"req-1","v":)"));
  }
  // Clears the spool of the first case. The second one needs a folder at this very path, which
  // could not be made while a file is there.
  ASSERT_TRUE(base::fs::RemoveAll(path + ".charged"));

  {  // The spool cannot open: the entries are kept under "charged".
    ASSERT_TRUE(base::fs::WriteAtomic(path, legacy));
    // A folder stands where the spool file belongs, so opening it fails whatever the user's
    // permissions are, even for root.
    ASSERT_TRUE(base::fs::MkdirAll(path + ".charged/blocker"));
    auto c = newController();
    LogCapture log;
    // An unusable spool does not fail the load. It is logged, and the entries wait in
    // legacyCharged, from which a save writes them back under "charged" so that a restart does not
    // forget them.
    ASSERT_TRUE(c->LoadState(path));
    EXPECT_THAT(log.text(), HasSubstr("charged-requests spool unusable; kept in memory only"));
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->legacyCharged.size(), 2u);
    ASSERT_TRUE(c->saveLocked());
    EXPECT_EQ(readFile(path), legacy);

    // Once the file can be opened, the next use moves them there and the save drops them.
    ASSERT_TRUE(base::fs::RemoveAll(path + ".charged"));
    // chargedLocked does more than look up: it tries the spool file again and empties
    // legacyCharged into it. That is why this call has to come before the two checks below, and
    // the save after it.
    EXPECT_EQ(c->chargedLocked().Len(), 2u);
    EXPECT_TRUE(c->legacyCharged.empty());
    ASSERT_TRUE(c->saveLocked());
    EXPECT_THAT(readFile(path), Not(HasSubstr("charged")));
    EXPECT_THAT(readFile(path + ".charged"), HasSubstr("req-2"));
  }
}

TEST(ControllerState, AFailedSaveLeavesNoTemporaryFile) {
  base::fs::TempDir dir;
  // A folder where the state file belongs makes the rename fail.
  const std::string path = dir.Path("state.json");
  ASSERT_TRUE(base::fs::MkdirAll(path + "/keep"));
  auto c = newController();
  // Set directly, because LoadState returns an error for a path that is a folder and the test
  // would never get to the save.
  c->StatePath = path;
  std::lock_guard lock(c->mu);
  c->trust["n"] = "owned";
  EXPECT_FALSE(c->saveLocked());
  // The change in memory stays after the failed save; a caller that sees false must not assume the
  // controller went back to what is on disk.
  EXPECT_EQ(c->trust.at("n"), "owned");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(base::fs::Exists(path + "/keep"));
}

// Devices has three states: unset is written as null, set but empty as [], and otherwise the list.
// Were unset and empty written alike, the decoded claims could not equal the originals in both
// cases below.
TEST(StateRecords, ClaimsKeepAbsentAndEmptyDevicesApart) {
  attestation::Claims absent{.NodeID = "n", .Issued = kStateT0, .Expires = kStateT0};
  attestation::Claims empty = absent;
  empty.Devices = std::vector<std::string>{};
  EXPECT_EQ(base::json::Canonical(absent.ToJSON()),
            R"({"node_id":"n","nonce":"","measurement":"","gpu":"","cpu":"","devices":null,"class":"",)"
            R"("issued":"2026-06-09T10:13:20.0000005Z","expires":"2026-06-09T10:13:20.0000005Z"})");
  EXPECT_THAT(base::json::Canonical(empty.ToJSON()), HasSubstr(R"("devices":[],)"));
  attestation::Claims back;
  ASSERT_TRUE(base::json::Decode(base::json::Canonical(empty.ToJSON()), back));
  EXPECT_EQ(back, empty);
  // `back` is reset first because it still holds the empty list from the decode above, and what is
  // compared next should come from this text alone.
  ASSERT_TRUE(base::json::Decode(base::json::Canonical(absent.ToJSON()), back = {}));
  EXPECT_EQ(back, absent);
}

// Pins which fields of an unset record are still written. Zero is not always left out: an empty
// Account shows its four balances as 0, while an empty TenantLimits is just {}. Files already on
// disk depend on these forms, so a changed line here means a changed file format.
TEST(StateRecords, OmissionRules) {
  auto wire = [](const auto& r) { return base::json::Canonical(r.ToJSON()); };
  EXPECT_EQ(wire(Account{}), R"({"tenant":"","gift":0,"purchased":0,"earned":0,"spent":0})");
  EXPECT_EQ(wire(APIKey{}), R"({"id":"","hash":"","tenant":"","class":"","rpm":0})");
  // The two times are treated differently: an unset Expires is written as year 1, while an unset
  // UsedAt does not appear at all.
  EXPECT_EQ(wire(joinToken{}), R"({"role":"","expires":"0001-01-01T00:00:00Z","issuer":""})");
  EXPECT_EQ(wire(TenantLimits{}), "{}");
  EXPECT_EQ(wire(Payout{.Fee = 0.5, .Decided = kStateT0}),
            R"({"id":"","tenant":"","credits":0,"fee":0.5,"channel":"","destination":"","status":"",)"
            R"("requested":"0001-01-01T00:00:00Z","eligible":"0001-01-01T00:00:00Z",)"
            R"("decided":"2026-06-09T10:13:20.0000005Z"})");
  // The hour and the request count are always there, even at 0; the token counts appear only when
  // set.
  EXPECT_EQ(wire(hourStat{.Hour = 5}), R"({"h":5,"r":0})");
  // An empty evidence list is written as [], neither left out nor null.
  EXPECT_EQ(wire(quarantine{}), R"({"reason":"","at":"0001-01-01T00:00:00Z","evidence":[]})");
  EXPECT_EQ(wire(invite{.Revoked = true}),
            R"({"credits":0,"uses":0,"used":0,"expires":"0001-01-01T00:00:00Z","rpm":0,"issuer":"",)"
            R"("created":"0001-01-01T00:00:00Z","revoked":true})");
  // An open span has no "to" key, while "from" is written even when unset.
  EXPECT_EQ(wire(OrgSpan{}), R"({"account":"","org":"","from":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace garnock
