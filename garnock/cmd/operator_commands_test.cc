// The operator commands run in-process against the controller stand-in: the requests they
// send and the lines they print from answers a real controller gives only after long
// runs (held earnings, deposits, quarantines, machines).
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "garnock/cmd/operator_testing.h"
#include "garnock/cmd/subcommands.h"

namespace garnock {
namespace {

using optest::standIn;

struct run {
  int code;
  std::string out;
};

run capture(int (*cmd)(const Args&), const standIn& ctl, Args more) {
  Args args = ctl.flags();
  args.insert(args.end(), more.begin(), more.end());
  ::testing::internal::CaptureStdout();
  const int code = cmd(args);
  // stdio buffers what was printed; flushing moves it into the capture before that is read.
  std::fflush(stdout);
  return {code, ::testing::internal::GetCapturedStdout()};
}

// Checks that text from a flag cannot add path segments or a query: "/" becomes %2F, "?" %3F, "#"
// %23 and a space %20. Dots stay as they are, since "..%2F..%2Frevoke" is already one segment.
TEST(OperatorCommands, PathValuesStayOneSegment) {
  standIn ctl;
  struct tc {
    int (*cmd)(const Args&);
    Args args;
    std::string target, body;
  };
  const std::vector<tc> cases = {
      {cmdAudits, {"-confirm", "../../revoke"}, "/v1/nodes/..%2F..%2Frevoke/quarantine/confirm", "{}"},
      {cmdTrust, {"-id", "a/b?c", "-level", "owned"}, "/v1/nodes/a%2Fb%3Fc/trust", R"({"trust":"owned"})"},
      {cmdLimits, {"-tenant", "x y", "-tpd", "5"}, "/v1/tenants/x%20y/limits", R"({"tpd":5})"},
      {cmdAPIKey, {"-tenant", "t", "-disable", "k/1"}, "/v1/apikeys/k%2F1/disable", "{}"},
      {cmdCredits, {"-tenant", "a#b", "-add", "2.5"}, "/v1/accounts/a%23b/credit",
       R"({"credits":2.5,"source":"gift"})"},
      // A valid value is sent as it is.
      {cmdTrust, {"-id", std::string(32, 'a'), "-level", "partner", "-owner", "bob"},
       "/v1/nodes/" + std::string(32, 'a') + "/trust", R"({"trust":"partner","owner":"bob"})"},
  };
  for (const tc& c : cases) {
    (void)capture(c.cmd, ctl, c.args);
    ASSERT_FALSE(ctl.calls().empty());
    const optest::seen last = ctl.calls().back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, c.target);
    EXPECT_EQ(last.body, c.body) << c.target;
  }
}

TEST(OperatorCommands, PrintAnswersInTheirTemplates) {
  standIn ctl;
  // The balance is the three kinds of credit less what is owed, 1 + 2 + 3.5 - 0.5 = 6.00; the 4
  // spent is shown but not subtracted. The deposit adds up likewise, 0.5 + 0.25 = 0.75. Node IDs
  // are cut to 12 characters, and the log time stays in its own offset, 14:05:09, without the
  // fraction.
  ctl.answer("/v1/accounts/alice", 200, R"({"tenant":"alice","gift":1,"purchased":2,"earned":3.5,"owed":0.5,
    "spent":4,"log":[{"at":"2026-03-01T14:05:09.5+02:00","kind":"usage","credits":-0.25,"model":"m1","note":"r"}],
    "pending_earnings":[{"node":"0123456789abcdef0123","day":"2026-03-01","credits":1.5,"requests":3,
      "release":"2026-03-02T00:00:00+02:00","frozen":true,"verified":1,"verified_requests":2},
      {"node":"api-share","day":"2026-03-02","credits":0.5,"requests":1,"release":"2026-03-03T00:00:00Z"}],
    "deposit":{"gift":0.5,"earned":0.25,"unlock":"2026-03-05T10:00:00-04:00"}})");
  ctl.answer("/v1/accounts/bob", 200, R"({"tenant":"bob","gift":1,"purchased":0,"earned":0,"spent":0,
    "deposit":{"gift":0.5}})");
  // A check_rate of 0.25 prints as 25%. The second entry has no "quarantined" object, so its line
  // ends in ok; its two-character node ID is printed without padding.
  ctl.answer("/v1/audits", 200, R"([{"name":"gpu-a","trust":"volunteer","node":"fedcba9876543210ff","samples":3,
    "mean":0.91,"likelihood_samples":2,"likelihood_mean":-1.5,"clean":10,"check_rate":0.25,
    "quarantined":{"reason":"answers differ"}},
    {"name":"gpu-b","trust":"partner","node":"aa","samples":0,"mean":0,"likelihood_samples":0,"likelihood_mean":0,
    "clean":0,"check_rate":1}])");
  // Sizes are MiB divided by 1024: 24576 gives 24.0 GiB and 512 gives 0.5. The last machine, with
  // a total of 0, gets the CPU-only line, so its negative free_mib is not printed.
  ctl.answer("/v1/machines", 200, R"([{"machine":"m-1","nodes":["n1","n2"],"total_mib":24576,"placed_mib":10240,
    "free_mib":14336},{"machine":"m-2","nodes":[],"total_mib":512,"placed_mib":0,"free_mib":512},
    {"machine":"node:ab","nodes":["cpu-box"],"total_mib":0,"placed_mib":0,"free_mib":-1024}])");
  // A limit missing from the answer prints as 0: the defaults have no tpm, bob has neither tpm nor
  // tpd.
  ctl.answer("/v1/limits", 200, R"({"defaults":{"tpd":1000},"tenants":{"bob":{"rpm":30}},
    "tokens_today":{"bob":42}})");

  struct tc {
    int (*cmd)(const Args&);
    Args args;
    std::string out;
  };
  const std::vector<tc> cases = {
      {cmdCredits,
       {"-tenant", "alice"},
       "alice: balance 6.00 (gift 1.00, purchased 2.00, earned 3.50, owed 0.50), spent 4.00\n"
       "  deposit 0.7500 (gift 0.5000, purchased 0.0000, earned 0.2500), withdrawal due 2026-03-05T10:00:00-04:00\n"
       "  held: node 0123456789ab 2026-03-01: 1.5000 credits, 3 requests; matched by the ledger: 1.0000 (2), "
       "disputed: 0.0000 (0); release 2026-03-02T00:00:00+02:00 FROZEN\n"
       "  held: node api-share 2026-03-02: 0.5000 credits, 1 requests; matched by the ledger: 0.0000 (0), "
       "disputed: 0.0000 (0); release 2026-03-03T00:00:00Z\n"
       "  2026-03-01 14:05:09 usage       -0.2500 m1 r\n"},
      // A deposit without an unlock time has no due date.
      {cmdCredits,
       {"-tenant", "bob"},
       "bob: balance 1.00 (gift 1.00, purchased 0.00, earned 0.00, owed 0.00), spent 0.00\n"
       "  deposit 0.5000 (gift 0.5000, purchased 0.0000, earned 0.0000)\n"},
      {cmdAudits,
       {},
       "gpu-a        volunteer fedcba987654  similarity  3 checks mean  0.91 | likelihood  2 checks mean -1.50 | "
       "clean   10, checked  25%  QUARANTINED: answers differ\n"
       "gpu-b        partner   aa  similarity  0 checks mean  0.00 | likelihood  0 checks mean  0.00 | "
       "clean    0, checked 100%  ok\n"},
      {cmdMachines,
       {},
       "m-1              total   24.0 GiB  placed   10.0 GiB  free   14.0 GiB  n1, n2\n"
       "m-2              total    0.5 GiB  placed    0.0 GiB  free    0.5 GiB  \n"
       "node:ab          cpu only (no GPU memory)                              cpu-box\n"},
      {cmdLimits,
       {},
       "defaults: tpm 0, tpd 1000\n"
       "  bob                  rpm 30, tpm 0, tpd 0\n"
       "  today bob            42 tokens\n"},
  };
  for (const tc& c : cases) {
    run r = capture(c.cmd, ctl, c.args);
    EXPECT_EQ(r.code, 0) << c.args.size();
    EXPECT_EQ(r.out, c.out);
  }
}

// `invite` sends its defaults as the controller reads them, prints the code alone on
// standard output and the validity line on standard error.
TEST(OperatorCommands, InviteDefaultsAndItsTwoLines) {
  standIn ctl;
  const std::string code = "inv-" + std::string(32, 'a');
  ctl.answer("/v1/invites", 200, R"({"code":")" + code + R"(","id":"abc","expires":"2026-03-08T10:00:00.5+02:00"})");
  ::testing::internal::CaptureStderr();
  run r = capture(cmdInvite, ctl, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, code + "\n");
  EXPECT_EQ(err, "valid until 2026-03-08T10:00:00+02:00 ; redeem at the gateway: POST /v1/signup "
                 "{\"invite_code\":\u2026, \"account\":\u2026}\n");
  ASSERT_FALSE(ctl.calls().empty());
  EXPECT_EQ(ctl.calls().back().target, "/v1/invites");
  // ttl goes out in nanoseconds: seven days are 604800 s, hence 604800000000000. No note was
  // given, so the field is absent.
  EXPECT_EQ(ctl.calls().back().body, R"({"credits":1000,"uses":1,"ttl":604800000000000,"rpm":60})");

  (void)capture(cmdInvite, ctl, {"-credits", "2.5", "-uses", "3", "-ttl", "1h", "-rpm", "0", "-note", "for bob"});
  // One hour is 3600 s, or 3600000000000 ns. An explicit -rpm 0 is sent as 0, not replaced by the
  // default of 60.
  EXPECT_EQ(ctl.calls().back().body, R"({"credits":2.5,"uses":3,"ttl":3600000000000,"rpm":0,"note":"for bob"})");
}

// A failure is the ERROR record alone: nothing reaches standard output, not even a part.
TEST(OperatorCommands, FailuresPrintNothing) {
  // Two commands get a 200 whose body they cannot use and two get an error status; all must end
  // the same way. The string in "gift" sits after a valid tenant name, so a command has to check
  // the whole answer before it prints its first line.
  standIn ctl;
  ctl.answer("/v1/apikeys", 200, R"({"id":"k1"})");  // no key: not an issued key
  ctl.answer("/v1/accounts/x", 200, R"({"tenant":"x","gift":"lots"})");
  ctl.answer("/v1/nodes/n/trust", 500, "broken");
  ctl.answer("/v1/invites", 400, "need uses 1-10000, ttl up to 90 days, credits >= 0");
  struct tc {
    int (*cmd)(const Args&);
    Args args;
  };
  const std::vector<tc> cases = {
      {cmdAPIKey, {"-tenant", "t"}},
      {cmdCredits, {"-tenant", "x"}},
      {cmdTrust, {"-id", "n", "-level", "partner", "-owner", "o"}},
      {cmdInvite, {"-uses", "0"}},
  };
  for (const tc& c : cases) {
    run r = capture(c.cmd, ctl, c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

}  // namespace
}  // namespace garnock
