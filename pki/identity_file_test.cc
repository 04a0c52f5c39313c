/*
 * Runs enrolment, saving and resuming against a test controller, with a fake clock shared by the
 * controller and the identities. The fixture keeps one key and one path, so calling start again
 * acts as a restart of the same component. The first test follows the file through its timed and
 * forced writes, the second stops the controller and probes both sides of the 14-day limit, and
 * the third edits the saved record to reach each refusal in turn.
 */
#include "pki/identity_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/log_capture.h"
#include "pki/enroll.h"
#include "pki/pki_testing.h"
#include "pki/test_controller.h"

namespace pki {
namespace {

namespace crypto = base::crypto;
using testing::TestController;

const base::Duration kDay = base::kHour * 24;

savedIdentity readFile(const std::string& path) {
  savedIdentity s;
  auto data = base::fs::ReadFile(path);
  if (!data || !base::json::Decode(*data, s)) ADD_FAILURE() << "unreadable identity file " << path;
  return s;
}

// A controller, a node key with a join token, and a folder for the identity file.
struct Fixture {
  // Cut to whole seconds because certificate times carry no fractions; the instants compared below
  // then match exactly. Members initialise in declared order, so the clock must stay ahead of the
  // controller that takes it.
  base::FakeClock clock{base::SystemClock().Now().Truncate(base::kSecond)};
  TestController ctl{clock};
  base::fs::TempDir dir;
  std::string path = dir.Path("identity.json");
  std::string key = crypto::Ed25519GenerateKey();
  std::string id = ID(crypto::Ed25519PublicOf(key));
  Fixture() {
    ctl.certTTL = base::kHour;
    ctl.AddToken("tok", "node");
  }
  base::Result<std::shared_ptr<Identity>> start(std::string_view url) {
    return EnrollOrResume(base::Background(), url, ctl.caPEM, "node", key, "tok", path, clock);
  }
};

TEST(IdentityFile, WrittenAtEnrolmentAndKeptCurrent) {
  Fixture f;
  auto node = f.start(f.ctl.url());
  ASSERT_TRUE(node) << node.error().message();
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = *base::fs::ReadFile(f.path);
  nlohmann::ordered_json doc = *base::json::Parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The vector comparison also fixes the order of the keys, which ordered_json keeps as inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "id", "cert_pem", "contact"})) << "no revoked key when empty";
  savedIdentity saved = readFile(f.path);
  EXPECT_EQ(saved.role, "node");
  EXPECT_EQ(saved.id, f.id);
  EXPECT_EQ(testing::ders(saved.certPEM), (*node)->Cert()->tls->chain());
  // Enrolment itself counts as a contact, so the first record already has a time that Resume
  // accepts.
  EXPECT_EQ(saved.contact, f.clock.Now());

  // A contact a minute later is not written; a new revoked list is, at once, with the
  // latest contact.
  const base::Time first = f.clock.Now();
  f.clock.Advance(base::kMinute);
  (*node)->Contacted();
  EXPECT_EQ(readFile(f.path).contact, first);
  (*node)->SetRevoked({std::string(32, 'c')});
  saved = readFile(f.path);
  EXPECT_EQ(saved.revoked, (std::vector<std::string>{std::string(32, 'c')}));
  EXPECT_EQ(saved.contact, first + base::kMinute);
  // The revoked list was written at minute 1 and restarted the interval, so minute 6 is the first
  // at which a contact is saved: 6 - 1 = 5, which is no longer below the limit.
  f.clock.Advance(base::kMinute * 5);
  (*node)->Contacted();
  EXPECT_EQ(readFile(f.path).contact, first + base::kMinute * 6) << "five minutes after the last write";

  // A renewed certificate is written at once.
  auto renewed = f.ctl.ca->Issue(crypto::Ed25519PublicOf(f.key), "node", base::kHour * 2);
  ASSERT_TRUE((*node)->SetCert(*renewed));
  EXPECT_EQ(readFile(f.path).certPEM, *renewed);
}

TEST(IdentityFile, ResumesOnlyWithinFourteenDaysOfExpiryWhileTheControllerIsUnreachable) {
  base::log::CapturedDefaultLog log;
  Fixture f;
  auto node = f.start(f.ctl.url());
  ASSERT_TRUE(node) << node.error().message();
  (*node)->SetRevoked({std::string(32, 'r')});
  const base::Time contact = f.clock.Now();
  const base::Time expires = (*node)->Cert()->leaf.notAfter();
  // Taken while the server runs; after the stop nothing accepts there, so enrolment fails at the
  // dial and not with a refusal.
  std::string url = f.ctl.url();
  f.ctl.Stop();

  // The last instant that passes: expired for exactly 336 hours, and only more than that is
  // refused.
  f.clock.Set(expires + kDay * 14);
  auto resumed = f.start(url);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ((*resumed)->Self, (Peer{"node", f.id}));
  // Resuming restores the recorded time and does not count as a contact, which is why the
  // controller is already lost at this point.
  EXPECT_EQ((*resumed)->LastContact(), contact);
  EXPECT_TRUE((*resumed)->ControllerLost()) << "so peers get the expired-certificate grace";
  EXPECT_TRUE((*resumed)->Revoked(std::string(32, 'r')));
  EXPECT_EQ(log.count(fmt::format("WARN controller unreachable; resuming the saved identity err=\"Post "
                                  "\\\"{}v1/enroll\\\": dial tcp 127.0.0.1:",
                                  url)),
            1);
  EXPECT_EQ(log.count(fmt::format("id={} expires={} last_contact={}", f.id, expires.RFC3339(), contact.RFC3339())), 1);

  // One second too late. The message rounds the age to the hour, so both durations in it read
  // 336h0m0s.
  f.clock.Set(expires + kDay * 14 + base::kSecond);
  auto refused = f.start(url);
  ASSERT_FALSE(refused);
  const std::string& msg = refused.error().message();
  EXPECT_NE(msg.find(" (and no saved identity to resume: saved certificate expired 336h0m0s ago, beyond the 336h0m0s "
                     "grace)"),
            std::string::npos)
      << msg;
  EXPECT_FALSE(refused.error().is(ErrEnrollRefused));
  EXPECT_NE(msg.find("/v1/enroll"), std::string::npos) << "the enrolment error comes first: " << msg;
}

TEST(IdentityFile, RefusalsAndIdentitiesThatAreNotResumed) {
  Fixture f;
  ASSERT_TRUE(f.start(f.ctl.url()));
  const savedIdentity good = readFile(f.path);

  // A controller that answers and refuses is final, even with a valid saved identity.
  f.ctl.revoked = {f.id};
  auto revoked = f.start(f.ctl.url());
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "enroll: 403 Forbidden: identity revoked");

  // Simply a second key: the saved certificate belongs to the first, so NewIdentity fails before
  // role or ID is compared.
  std::string relayKey = crypto::Ed25519GenerateKey();
  savedIdentity asRelay = good;
  asRelay.role = "relay";
  // Issued by the trusted CA for the same key, so the chain and key pass and only the role can be
  // refused.
  asRelay.certPEM = *f.ctl.ca->Issue(crypto::Ed25519PublicOf(f.key), "relay", base::kHour);
  savedIdentity neverReached = good;
  neverReached.contact = base::Time();
  savedIdentity otherID = good;
  // The certificate is untouched, so the error names its real ID and the edited one is what fails
  // to match.
  otherID.id = std::string(32, 'e');
  struct Case {
    const char* name;
    savedIdentity saved;
    std::string key;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another role", asRelay, f.key, fmt::format("saved identity is relay/{}, want role node", f.id)},
      {"another key", good, relayKey, "certificate is for a different key"},
      {"another id", otherID, f.key, fmt::format("saved identity is node/{}, want role node", f.id)},
      {"no contact", neverReached, f.key, "saved identity has no controller contact"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::fs::WriteAtomic(f.path, base::json::Canonical(c.saved.ToJSON())));
    // Called directly to leave enrolment out. Each case fails before Resume persists anything, and
    // the loop writes a new record for the next.
    auto r = Resume(f.path, c.key, "node", f.ctl.caPEM, f.clock);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_FALSE(Resume(f.dir.Path("missing.json"), f.key, "node", f.ctl.caPEM, f.clock));
}

}  // namespace
}  // namespace pki
