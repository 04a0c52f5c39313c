// The node attestor against a real controller on 127.0.0.1 and real verifiers: built
// `garnock verifier` programs on the main road, in-process verifier services elsewhere. The
// GPU evidence is the gpu_evidence program run through "sh -c"; the kernel's configfs-tsm
// is stood in by a seam that answers "outblob" from "inblob" as the kernel would.
#include "garnock/node/attest/attestor.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attestation/token.h"
#include "attestation/verifier_wire.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hpke.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "garnock/node/e2e_endpoint.h"
#include "garnock/test_support/controller_testing.h"
#include "garnock/verifier/appraisers.h"
#include "garnock/verifier/service.h"
#include "testing/standin/closed_port.h"
#include "testing/tee_evidence/node_evidence.h"
#include "testing/tee_evidence/tdx_quote.h"
#include "tests/garnock_program.h"

namespace garnock {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The kernel's side of configfs-tsm for one confidential VM: "outblob" is the report (or
// quote) over what was written to "inblob", "auxblob" the host's certificate table.
class fakeKernel : public tsmFiles {
 public:
  // Keeps a reference, so the evidence must outlive the kernel; the tests declare it first.
  explicit fakeKernel(const tee_evidence::NodeEvidence& node) : node_(node) {}

  std::string provider = "sev_guest";
  bool withTable = true;
  std::string table;  // the host's table when set, else the chip's own
  // These four fields are set by a test without the lock, so change them only while no attempt is
  // running.
  bool outblobFails = false;

  // Records the entry twice: live_ loses it again on removal, while made_ keeps it, so a test can
  // tell how many entries were made and whether any is left.
  base::Result<void> makeEntry(const std::string& dir) override {
    std::lock_guard lock(mu_);
    live_.insert(dir);
    made_.push_back(dir);
    return base::Ok();
  }
  base::Result<void> writeInblob(const std::string& path, std::string_view data) override {
    std::lock_guard lock(mu_);
    // An entry that was never made, or is already removed, fails as a missing folder does, so a
    // wrong order of calls shows up as an error.
    if (!live_.contains(dirOf(path))) return base::Error("write " + path + ": no such file or directory");
    inblob_[dirOf(path)] = std::string(data);
    return base::Ok();
  }
  base::Result<std::string> read(const std::string& path) override {
    std::lock_guard lock(mu_);
    // Splits "/tsm/duvra-0/outblob" into the entry "/tsm/duvra-0" and the name "outblob"; the 1
    // skips the slash.
    const std::string dir = dirOf(path), name = path.substr(dir.size() + 1);
    if (!live_.contains(dir)) return base::Error("open " + path + ": no such file or directory");
    // Ends in a newline that the provider code has to strip before it compares the name or quotes
    // it in an error.
    if (name == "provider") return provider + "\n";
    if (name == "auxblob") {
      // A failed read, not an empty answer: the provider code must turn this into its message
      // about the missing VCEK certificate.
      if (!withTable) return base::Error("read " + path + ": no data available");
      return table.empty() ? node_.CertTable() : table;
    }
    if (name != "outblob") return base::Error("open " + path + ": no such file or directory");
    if (outblobFails) return base::Error("read " + path + ": input/output error");
    // Reading before anything was written gives a report over empty data, because the lookup
    // creates an empty string.
    const std::string& data = inblob_[dir];
    if (provider == "tdx_guest") {
      tee_evidence::TDXQuote q;
      q.reportData = data;
      return q.Sign(tdxKey_, tdxKey_);
    }
    if (provider == "sev_guest") return node_.SNPReportFor(data);
    // For a provider the node does not know the content is irrelevant; the test expects a refusal
    // that names the provider.
    return std::string("report");
  }
  // Leaves inblob_ and made_ alone, so that lastInblob still answers after the entry is gone.
  void removeEntry(const std::string& dir) override {
    std::lock_guard lock(mu_);
    live_.erase(dir);
  }

  std::vector<std::string> made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  size_t live() {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  // What was written to the newest entry, removed or not; empty when no entry was made or nothing
  // was written to it.
  std::string lastInblob() {
    std::lock_guard lock(mu_);
    return made_.empty() ? "" : inblob_[made_.back()];
  }
  // Builds the quote the same way as read does for "tdx_guest", with the same key, so that a test
  // has something to compare with.
  std::string tdxQuoteFor(std::string_view data) const {
    tee_evidence::TDXQuote q;
    q.reportData = std::string(data);
    return q.Sign(tdxKey_, tdxKey_);
  }

 private:
  static std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
  const tee_evidence::NodeEvidence& node_;
  tee_evidence::Key tdxKey_ = tee_evidence::Key::P256();
  // Guards the three containers below.
  std::mutex mu_;
  std::set<std::string> live_;
  std::vector<std::string> made_;
  std::map<std::string, std::string> inblob_;
};

// The vendor trust files of `node`, written into `dir`: "roots.pem", "keys.json", and the
// GPU command's signing key "nras.pem".
void writeTrust(const base::fs::TempDir& dir, const tee_evidence::NodeEvidence& node) {
  // A failed ASSERT returns from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("roots.pem"), node.RootsPEM()));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("keys.json"), node.KeysJSON()));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("nras.pem"), node.nras.privatePEM()));
}

// The result is a shell command line with nothing quoted, so the folder's path must hold no spaces
// or shell characters. `extra` adds flags at the end, such as "-fail".
std::string gpuCommand(const base::fs::TempDir& dir, const std::string& extra = "") {
  return std::string(GPU_EVIDENCE) + " -key " + dir.Path("nras.pem") + (extra.empty() ? "" : " " + extra);
}

// A verifier service in this process with the SEV-SNP and NVIDIA appraisers of the trust
// files, served on 127.0.0.1; every request body it is sent is kept.
struct inProcessVerifier {
  VerifierService service;
  std::unique_ptr<base::http::Server> server;
  std::mutex mu;
  // Written by the server's handler and read by the test, both under mu.
  std::vector<std::string> bodies;

  inProcessVerifier(const std::string& id, const base::fs::TempDir& dir, const tee_evidence::NodeEvidence& node) {
    auto roots = loadCertPool(dir.Path("roots.pem"));
    auto keys = loadNRASKeys(dir.Path("keys.json"));
    // gtest's ASSERT macros return from the function and so cannot be used in a constructor; a
    // broken setup ends the whole program instead.
    if (!roots || !keys) abort();
    service = VerifierService{.ID = id,
                              .Key = base::crypto::Ed25519GenerateKey(),
                              .Appraisers = {*makeSNPAppraiser({.Roots = *roots}),
                                             *makeNVIDIAAppraiser({.Issuers = {node.Issuer}, .Pinned = *keys})}};
    server = std::make_unique<base::http::Server>(
        [this, inner = service.Handler()](base::http::ResponseWriter& w, base::http::Request& r) {
          // Reading consumes the body, so the handler keeps a copy and passes the service a
          // rebuilt request with the same method, target and body.
          std::string body = r.ReadBody(1 << 20).value_or("");
          {
            // Held only for the push, not while the service appraises, so sent() never waits for
            // an appraisal.
            std::lock_guard lock(mu);
            bodies.push_back(body);
          }
          auto again = base::http::NewRequest(r.method(), r.target(), std::move(body));
          inner(w, *again);
        });
    // Port 0 lets the system pick a free one; url() reads it back from the server.
    if (!server->Listen("127.0.0.1:0")) abort();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::string publicKey() const { return std::string(base::crypto::Ed25519PublicOf(service.Key)); }
  // Returns a copy, so the caller can walk it while more requests arrive.
  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    return bodies;
  }
};

// A controller on 127.0.0.1 over mutual TLS that takes tokens of `verifiers` with `quorum`
// and allows the node's measurement, and the node's and an operator's identities.
struct attestingController {
  testing::tlsRig rig{false};
  testing::component node, op;

  attestingController(const std::map<std::string, std::string>& verifiers, int quorum,
                      const tee_evidence::NodeEvidence& evidence) {
    // `verifiers` maps a verifier's id to its raw public key. The trust settings are in place
    // before serve(), so no request meets a controller without them.
    rig.c->AttestVerifiers = verifiers;
    rig.c->AttestQuorum = quorum;
    // The evidence's own measurement is the one entry added, under its hex form.
    rig.c->measurements[evidence.MeasurementHex()] = {.Name = "guest-v1", .Added = base::SystemClock().Now()};
    rig.serve();
    node = rig.member("node");
    op = rig.member("operator");
  }
  // Leaves TTL, E2EKEM and OnKey at their defaults: an hour is asked for, and no end-to-end key is
  // made until a test sets a KEM.
  NodeAttestor attestor(std::vector<std::string> verifiers, attestation::GPUEvidence gpu,
                        attestation::CPUEvidence cpu) const {
    return NodeAttestor{
        .NodeID = node.id,
        .Controller = rig.url,
        .Verifiers = std::move(verifiers),
        .Client = node.client,
        .Plain = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 30}),
        .GPU = std::move(gpu),
        .CPU = std::move(cpu)};
  }
  // Fetches the filed token by its reference with an anonymous client. Without a 200 answer the
  // token comes back blank, so the caller's comparisons fail instead of the fetch.
  attestation::Token token(const std::string& ref) const {
    auto client = rig.anonymous();
    auto resp = client->Get(base::Background(), rig.url + "/v1/attest/token/" + ref);
    attestation::Token t;
    if (!resp || resp->status() != 200) return t;
    auto body = resp->ReadAll(1 << 20);
    (void)base::json::Reader(nlohmann::ordered_json::parse(body.value_or("{}"))).get("token", t);
    return t;
  }
  // The list of tokens as the operator's client sees it; null when the request itself fails. The
  // last argument of parse turns off exceptions for malformed JSON.
  nlohmann::json listed() const {
    auto resp = op.client->Get(base::Background(), rig.url + "/v1/attest");
    if (!resp) return {};
    return nlohmann::json::parse(resp->ReadAll(1 << 20).value_or("{}"), nullptr, false);
  }
};

// Two built verifiers behind one that is down: the second supplies the claims, the third
// co-signs them, and the controller with quorum 2 files a valid record of the node.
TEST(NodeAttestor, TwoOfThreeVerifiersSignAndTheControllerFilesTheToken) {
  base::fs::TempDir dir;
  tee_evidence::NodeEvidence evidence;
  ASSERT_NO_FATAL_FAILURE(writeTrust(dir, evidence));
  std::vector<std::unique_ptr<garnocktest::program>> programs;
  // The private half of v0's key is thrown away at once: the controller lists v0, but nothing in
  // this test can sign as it.
  std::map<std::string, std::string> keys{
      {"v0", std::string(base::crypto::Ed25519PublicOf(base::crypto::Ed25519GenerateKey()))}};
  const standin::ClosedPort down;
  // Each address ends in a slash on purpose, so the test also covers the node's trimming of
  // verifier addresses.
  std::vector<std::string> urls{down.url() + "/"};
  for (const std::string name : {"v1", "v2"}) {
    // Each program listens on a port the system picks, so its address and key can only be learned
    // from its "verifier ready" log line.
    programs.push_back(std::make_unique<garnocktest::program>(
        dir.path(),
        std::vector<std::string>{"verifier", "-id", name, "-key", name + ".key", "-listen", "127.0.0.1:0", "-snp-roots",
                                 "roots.pem", "-nras-keys", "keys.json", "-nras-issuer", evidence.Issuer}));
    const std::string flag = programs.back()->unquotedField("verifier ready", "controller_flag");
    // The id, one separator and a 32-byte Ed25519 key as 64 hex digits: for "v1" that is 2 + 1 +
    // 64 = 67 characters.
    ASSERT_EQ(flag.size(), name.size() + 1 + 64) << programs.back()->output();
    // Cuts off the id and the separator and keeps the raw key bytes, the form that the
    // controller's map holds.
    keys[name] = base::HexDecode(flag.substr(name.size() + 1)).value_or("");
    urls.push_back("http://" + programs.back()->field("verifier ready", "listen") + "/");
  }
  // Quorum 2 of three listed keys, one of which has no running verifier, so both v1 and v2 must
  // sign.
  attestingController ctl(keys, 2, evidence);
  auto kernel = std::make_shared<fakeKernel>(evidence);
  NodeAttestor a = ctl.attestor(urls, CommandGPUEvidence(gpuCommand(dir)), tsmEvidenceOn("/tsm", kernel));

  base::log::CapturedDefaultLog log;
  auto got = a.Once(base::Background());
  ASSERT_TRUE(got) << got.error().message();
  // Exactly one: the closed port is skipped with a warning, and neither running verifier may fail.
  EXPECT_EQ(log.count("verifier did not sign"), 1);
  EXPECT_TRUE(log.has("verifier=" + urls[0].substr(0, urls[0].size() - 1))) << "the address without its \"/\"";
  EXPECT_GT(got->second, base::SystemClock().Now());

  attestation::Token t = ctl.token(got->first);
  // The reference that Once returned must match the one computed from the filed claims, which ties
  // the answer to this very token.
  EXPECT_EQ(t.Claims.Ref(), got->first);
  EXPECT_EQ(t.Claims.Expires, got->second);
  ASSERT_EQ(t.Sigs.size(), 2u);
  EXPECT_EQ(t.Sigs[0].Verifier, "v1") << "the first to answer supplies the claims";
  EXPECT_EQ(t.Sigs[1].Verifier, "v2");
  // Counts signatures against the same key list the controller has, v0's key included; the
  // expected 2 is also the quorum.
  EXPECT_EQ(t.Signers(attestation::VerifierKeys(keys.begin(), keys.end())), 2);
  EXPECT_EQ(t.Claims.Measurement, evidence.MeasurementHex());
  EXPECT_EQ(t.Claims.Class, "confidential");
  const nlohmann::json listed = ctl.listed();
  // Must be an ASSERT, since the next line indexes the first token.
  ASSERT_EQ(listed["tokens"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["tokens"][0]["valid"], true);
  // One attempt makes one report entry.
  ASSERT_EQ(kernel->made().size(), 1u);
  EXPECT_EQ(kernel->live(), 0u) << "the report entry is gone once the report is read";
}

// With a KEM the node commits to a fresh key in its evidence and hands it to the endpoint
// once the controller took the token; without one nothing mentions a key. A refused later
// attempt leaves the endpoint with the key of the last accepted token.
TEST(NodeAttestor, CommitsToAnEndToEndKeyOnlyWhenAsked) {
  base::fs::TempDir dir;
  tee_evidence::NodeEvidence evidence;
  ASSERT_NO_FATAL_FAILURE(writeTrust(dir, evidence));
  // `stranger` works and trusts the same evidence, but its key is missing from the controller's
  // list below.
  inProcessVerifier v1("v1", dir, evidence), stranger("v3", dir, evidence);
  attestingController ctl({{"v1", v1.publicKey()}}, 1, evidence);
  NodeAttestor a = ctl.attestor({v1.url()}, CommandGPUEvidence(gpuCommand(dir)),
                                tsmEvidenceOn("/tsm", std::make_shared<fakeKernel>(evidence)));

  // E2EKEM is still 0 here, so this is the attempt without a key.
  auto plain = a.Once(base::Background());
  ASSERT_TRUE(plain) << plain.error().message();
  // Checks the raw request, because an empty commitment has to be left out of the JSON altogether
  // and not sent as an empty string.
  for (const std::string& body : v1.sent()) EXPECT_THAT(body, ::testing::Not(HasSubstr("e2e_key"))) << body;
  attestation::Token t = ctl.token(plain->first);
  EXPECT_EQ(t.Claims.Class, "confidential");
  EXPECT_TRUE(t.Claims.E2EKey.empty());
  EXPECT_FALSE(t.E2E.has_value());

  auto endpoint = std::make_shared<E2EEndpoint>();
  int keys = 0;
  std::string keyRef;
  a.E2EKEM = base::crypto::kHPKEKEMX25519;
  // The reference is copied to keyRef first, since SetKey takes it by move at the end.
  a.OnKey = [&](e2e::PrivateKey priv, e2e::PublicKey pub, std::string ref, base::Time until) {
    ++keys;
    keyRef = ref;
    EXPECT_EQ(pub.KEM, base::crypto::kHPKEKEMX25519);
    EXPECT_EQ(priv.kem(), base::crypto::kHPKEKEMX25519);
    endpoint->SetKey(std::move(priv), std::move(ref), until);
  };
  auto secret = a.Once(base::Background());
  ASSERT_TRUE(secret) << secret.error().message();
  // Called once for the one attempt with a KEM; the attempt before it had neither a key nor this
  // callback.
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(keyRef, secret->first);
  t = ctl.token(secret->first);
  // The same node and evidence were "confidential" above; the committed key is what changed
  // between the two attempts.
  EXPECT_EQ(t.Claims.Class, "secret");
  ASSERT_TRUE(t.E2E.has_value());
  EXPECT_TRUE(t.KeyCommitted());
  // The hash the verifier was sent must belong to the public key that was filed, not just to some
  // key.
  EXPECT_THAT(v1.sent().back(), HasSubstr("\"e2e_key\":\"" + t.E2E->Hash() + "\""));
  EXPECT_NE(endpoint->keyFor(secret->first), nullptr);

  // A verifier the controller does not list: the token is refused and no key is handed on.
  a.Verifiers = {stranger.url()};
  auto refused = a.Once(base::Background());
  ASSERT_FALSE(refused);
  // The "controller: " prefix shows that the stranger did sign: the attempt got past the verifiers
  // and failed at filing.
  EXPECT_THAT(refused.error().message(), StartsWith("controller: 403 Forbidden: "));
  // The refused attempt made a key pair of its own, but OnKey was not called for it, so the
  // endpoint still answers for the earlier reference.
  EXPECT_EQ(keys, 1);
  EXPECT_NE(endpoint->keyFor(secret->first), nullptr);
}

TEST(NodeAttestor, EachFailureEndsTheAttemptWithItsStep) {
  base::fs::TempDir dir;
  tee_evidence::NodeEvidence evidence;
  ASSERT_NO_FATAL_FAILURE(writeTrust(dir, evidence));
  inProcessVerifier v1("v1", dir, evidence), v2("v2", dir, evidence);
  // Both verifiers are needed for the quorum of 2; the last case relies on this by asking just
  // one.
  attestingController ctl({{"v1", v1.publicKey()}, {"v2", v2.publicKey()}}, 2, evidence);

  // A table whose second entry runs past the end, after a good VCEK entry.
  std::string damaged = evidence.CertTable();
  // Table entries are 24 bytes wide, so offsets 20 and 21 after the first one lie in the second
  // entry's length. With both set to 0xff the length is at least 65535, far past the end of the
  // table.
  damaged[24 + 20] = '\xff';
  damaged[24 + 21] = '\xff';

  // `set` spoils one thing in an attestor that would otherwise succeed. An empty suffix matches
  // any message, so most cases check the prefix alone.
  struct tc {
    std::string name;
    std::function<void(NodeAttestor&, fakeKernel&)> set;
    std::string prefix{}, suffix{};
  };
  const standin::ClosedPort downController, downVerifier1, downVerifier2;
  // Ordered as Once runs its steps: nonce, GPU evidence, CPU evidence, verifiers, filing. The
  // prefix proves which step ended the attempt.
  const tc cases[] = {
      {"controller down", [&](NodeAttestor& a, fakeKernel&) { a.Controller = downController.url(); }, "nonce: "},
      {"bare word", [&](NodeAttestor& a, fakeKernel&) { a.GPU = CommandGPUEvidence(gpuCommand(dir, "-word ok")); },
       "gpu evidence: command did not print JSON"},
      {"exit 3", [&](NodeAttestor& a, fakeKernel&) { a.GPU = CommandGPUEvidence(gpuCommand(dir, "-fail")); },
       "gpu evidence: exit status 3: gpu attestation failed"},
      {"no certificate table", [](NodeAttestor&, fakeKernel& k) { k.withTable = false; },
       "cpu evidence: snp: the host did not provide the VCEK certificate"},
      {"damaged table", [&](NodeAttestor&, fakeKernel& k) { k.table = damaged; },
       "cpu evidence: snp: certificate table is damaged"},
      {"other provider", [](NodeAttestor&, fakeKernel& k) { k.provider = "other"; },
       "cpu evidence: tsm: provider \"other\" is not supported"},
      {"no report folder", [&](NodeAttestor& a, fakeKernel&) { a.CPU = TSMEvidence(dir.Path("no/tsm/report")); },
       "cpu evidence: tsm: mkdir " + dir.Path("no/tsm/report/duvra-"),
       " (is this a confidential VM with configfs-tsm?)"},
      {"outblob unreadable", [](NodeAttestor&, fakeKernel& k) { k.outblobFails = true; }, "cpu evidence: tsm: read "},
      {"no verifier up",
       [&](NodeAttestor& a, fakeKernel&) {
         // Every address must fail: a single signer would carry the attempt on to the controller
         // and change the prefix.
         a.Verifiers = {downVerifier1.url(), downVerifier2.url()};
       },
       "no verifier signed: "},
      {"one signature of two", [&](NodeAttestor& a, fakeKernel&) { a.Verifiers = {v1.url()}; },
       "controller: 403 Forbidden: 1 of 2 verifier signatures"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // A new kernel and attestor for each case keep one case's damage out of the next. The CPU
    // provider shares this kernel, so changes made through `set` still reach it.
    auto kernel = std::make_shared<fakeKernel>(evidence);
    NodeAttestor a =
        ctl.attestor({v1.url(), v2.url()}, CommandGPUEvidence(gpuCommand(dir)), tsmEvidenceOn("/tsm", kernel));
    int keys = 0;
    // A KEM is set so that the key count below means something; in the last case a key was even
    // committed to and signed for before the refusal.
    a.E2EKEM = base::crypto::kHPKEKEMX25519;
    a.OnKey = [&](e2e::PrivateKey, e2e::PublicKey, std::string, base::Time) { ++keys; };
    // Comes after the working setup, so that a case can replace any part of it.
    t.set(a, *kernel);
    auto got = a.Once(base::Background());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(t.prefix));
    EXPECT_THAT(got.error().message(), EndsWith(t.suffix));
    EXPECT_EQ(keys, 0);
    // Holds for the cases that fail after an entry was made, such as the unreadable "outblob", as
    // well as for those that never make one.
    EXPECT_EQ(kernel->live(), 0u) << "no report entry is left behind";
  }
}

TEST(CommandGPUEvidence, PrintsTheNonceBoundJSONWithoutItsBlankLines) {
  base::fs::TempDir dir;
  tee_evidence::NodeEvidence evidence;
  ASSERT_NO_FATAL_FAILURE(writeTrust(dir, evidence));
  // CommandGPUEvidence only builds the provider; the second pair of parentheses runs the command,
  // with "abc123" as its nonce.
  auto got = CommandGPUEvidence(gpuCommand(dir, "-blank"))(base::Background(), "abc123");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Kind, "nvidia-gpu");
  // The first and last characters are the JSON's own braces, so the blank lines that "-blank" asks
  // for were trimmed off.
  EXPECT_EQ(got->Blob.front(), '{');
  EXPECT_EQ(got->Blob.back(), '}');
  EXPECT_TRUE(nlohmann::json::accept(got->Blob));

  // The node's own environment reaches the command beside the nonce.
  ::setenv("ATTESTOR_TEST_MARK", "kept", 1);
  // The command prints both variables as JSON, so the blob itself shows what environment the shell
  // was given.
  auto env =
      CommandGPUEvidence("printf '{\"nonce\":\"%s\",\"mark\":\"%s\"}' \"$DUVRA_GPU_NONCE\" \"$ATTESTOR_TEST_MARK\"")(
          base::Background(), "n-1");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Blob, R"({"nonce":"n-1","mark":"kept"})");

  // A command that outlives the attempt's context is killed with it; a one-second context
  // stands in for the minute the node allows.
  const std::string pidFile = dir.Path("gpu.pid");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond);
  // The shell writes its own process id and then becomes the sleeping program through exec, which
  // keeps the id. The file therefore names the process that has to be killed.
  auto slow = CommandGPUEvidence("echo $$ > " + pidFile + "; exec " + gpuCommand(dir, "-sleep 600"))(ctx, "n-2");
  // The call has already returned by now; this just releases the context.
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), StartsWith("context deadline exceeded"));
  // (Without the file the shell was killed before it could write it.)
  if (auto pid = base::fs::ReadFile(pidFile); pid && !pid->empty()) {
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH also rules out a
    // zombie, so the command was reaped as well as killed.
    EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(TSMEvidence, ReportsOfBothProvidersFromAFreshEntry) {
  tee_evidence::NodeEvidence evidence;
  auto kernel = std::make_shared<fakeKernel>(evidence);
  // 64 bytes is the size of the report data field in both SEV-SNP reports and TDX quotes; the
  // repeated byte makes it easy to find again.
  const std::string data(64, '\x07');
  auto snp = tsmEvidenceOn("/sys/tsm", kernel)(data);
  ASSERT_TRUE(snp) << snp.error().message();
  EXPECT_EQ(snp->Kind, "sev-snp-report");
  const nlohmann::json blob = nlohmann::json::parse(snp->Blob);
  // The host's table holds DER, while the evidence carries PEM, so the expected values are encoded
  // here.
  EXPECT_EQ(blob["vcek"], base::crypto::PEMEncode("CERTIFICATE", evidence.VCEKDER()));
  EXPECT_EQ(blob["ask"], base::crypto::PEMEncode("CERTIFICATE", evidence.ASKDER()));
  // The signed part of the report; its signature differs from one signing to the next.
  const std::string report = base::Base64Decode(blob["report"].get<std::string>()).value_or("");
  // An SEV-SNP report has 672 signed bytes followed by a 512-byte signature field: 1184 in all.
  ASSERT_EQ(report.size(), 1184u);
  EXPECT_EQ(report.substr(0, 672), evidence.SNPReportFor(data).substr(0, 672));
  // The provider has to write the data unchanged, neither hashed nor encoded.
  EXPECT_EQ(kernel->lastInblob(), data);

  // The same fake kernel now answers as a TDX guest, so the entries of both calls add up in
  // made().
  kernel->provider = "tdx_guest";
  auto tdx = tsmEvidenceOn("/sys/tsm", kernel)(data);
  ASSERT_TRUE(tdx) << tdx.error().message();
  EXPECT_EQ(tdx->Kind, "tdx-quote");
  const std::string quote =
      base::Base64Decode(nlohmann::json::parse(tdx->Blob)["quote"].get<std::string>()).value_or("");
  // Only the first 8 bytes are compared with a second quote; the report data is looked for
  // separately below.
  EXPECT_EQ(quote.substr(0, 8), kernel->tdxQuoteFor(data).substr(0, 8));
  EXPECT_NE(quote.find(data), std::string::npos) << "the quote carries the report data";

  const auto made = kernel->made();
  // One entry per call, and with different names: two attempts never share a report folder.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0], made[1]);
  for (const std::string& entry : made) EXPECT_THAT(entry, ::testing::MatchesRegex("/sys/tsm/duvra-[0-9a-f]{12}"));
  EXPECT_EQ(kernel->live(), 0u);
}

// The real file operations, on a plain folder: owner-only entry and "inblob", and an
// entry that goes with one rmdir (configfs has already dropped its files by then).
TEST(TSMEvidence, ConfigfsOperationsAreOwnerOnly) {
  base::fs::TempDir dir;
  auto fs = configfsTSM();
  // Named like the entries that the provider makes, "duvra-" and 12 hex digits, but in a temporary
  // folder.
  const std::string entry = dir.Path("duvra-000000000000");
  ASSERT_TRUE(fs->makeEntry(entry));
  // The folder still exists from the line above, so making it again has to fail rather than
  // succeed quietly.
  EXPECT_FALSE(fs->makeEntry(entry)) << "an entry is never reused";
  ASSERT_TRUE(fs->writeInblob(entry + "/inblob", std::string(64, 'r')));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field and keeps the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((entry + "/inblob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs->read(entry + "/inblob").value_or(""), std::string(64, 'r'));
  // On an ordinary file system rmdir refuses a folder with files in it, so the test does by hand
  // what configfs does by itself.
  ASSERT_TRUE(base::fs::Remove(entry + "/inblob"));
  fs->removeEntry(entry);
  EXPECT_FALSE(base::fs::Exists(entry));
}

TEST(SNPCertsFromTable, ReadsTheHostsTable) {
  using tee_evidence::SNPCertTable;
  // Plain words serve as certificates, because the function wraps the bytes as PEM without parsing
  // them.
  const std::string vcek = "vcek-der", ask = "ask-der", ark = "ark-der";
  auto pem = [](const std::string& der) { return base::crypto::PEMEncode("CERTIFICATE", der); };
  // The VCEK's GUID as the host writes it: the first three fields byte-swapped.
  const std::string raw = std::string("\x8d\x75\xda\x63\x64\xe6\x64\x45\xad\xc5\xf4\xb9\x3b\xe8\xac\xcd", 16) +
                          std::string("\x30\x00\x00\x00\x08\x00\x00\x00", 8) + std::string(24, '\0') + vcek;
  std::string damaged = SNPCertTable({{tee_evidence::kVCEKGUID, vcek}, {tee_evidence::kASKGUID, ask}});
  // Byte 17 of an entry is the second byte of its little-endian offset. Set to 1 it makes the
  // offset at least 256, while the two certificates are 8 and 7 bytes long.
  damaged[24 + 17] = '\x01';  // the ASK now starts past the end
  // An empty `err` means the table must be read; otherwise the whole message has to match and vcek
  // and ask are not looked at.
  struct tc {
    std::string name{}, table{}, vcek{}, ask{}, err{};
  };
  // Order in the table does not matter and an ARK is passed over. A missing ASK is fine and gives
  // an empty string, but a missing VCEK is an error. Damage after a good VCEK still fails the
  // whole table.
  const tc cases[] = {
      {"mixed byte order", raw, pem(vcek), ""},
      {"all three",
       SNPCertTable({{tee_evidence::kARKGUID, ark}, {tee_evidence::kASKGUID, ask}, {tee_evidence::kVCEKGUID, vcek}}),
       pem(vcek), pem(ask)},
      {"later duplicate wins", SNPCertTable({{tee_evidence::kVCEKGUID, "old"}, {tee_evidence::kVCEKGUID, vcek}}),
       pem(vcek), ""},
      {"zero GUID ends it",
       SNPCertTable({{tee_evidence::kVCEKGUID, vcek},
                     {"00000000-0000-0000-0000-000000000000", ""},
                     {tee_evidence::kASKGUID, ask}}),
       pem(vcek), ""},
      {"only the ARK", SNPCertTable({{tee_evidence::kARKGUID, ark}}), "", "",
       "snp: the host did not provide the VCEK certificate"},
      {"empty", "", "", "", "snp: the host did not provide the VCEK certificate"},
      {"damaged after a good VCEK", damaged, "", "", "snp: certificate table is damaged"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    auto got = snpCertsFromTable(t.table);
    // Error cases stop here, since there is no pair to compare.
    if (!t.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), t.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, t.vcek);
    EXPECT_EQ(got->second, t.ask);
  }
}

// The exchanges' reading of answers: JSON below 300, "status line: text" otherwise, each
// body read only so far.
TEST(AttestHTTP, AnswersAndRefusals) {
  // 603 bytes in all. The node reads the first 512, two spaces and 510 letters, and trims the
  // spaces, hence the 510 in the "/long" case.
  const std::string refusal = "  " + std::string(600, 'x') + "\n";
  // The path alone picks the answer; a path not listed, such as "/text", gets a 200 whose body is
  // not JSON.
  base::http::Server srv([&](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string& p = r.path();
    if (p == "/ok") {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"nonce":"n1"})");
    } else if (p == "/refused") {
      w.WriteHeader(403);
      (void)w.Write(" 1 of 2 verifier signatures \n");
    } else if (p == "/long") {
      // The status is set before the body is written, since the first write would otherwise send
      // 200.
      w.WriteHeader(500);
      (void)w.Write(refusal);
    } else if (p == "/huge") {
      (void)w.Write("\"" + std::string((4 << 20) + 10, 'a') + "\"");
    } else if (p == "/echo") {
      (void)w.Write(
          nlohmann::json{{"nonce", r.header().Get("Content-Type") + " " + r.ReadBody(1 << 10).value_or("")}}.dump());
    } else if (p == "/v1/nodes/n/attest/nonce") {
      (void)w.Write("{}");
    } else {
      (void)w.Write("not json");
    }
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port());
  base::http::Client client;
  // Decodes the one field the answers carry; attestGet and attestPost accept any type with such a
  // ReadJSON.
  struct nonceOnly {
    std::string nonce;
    void ReadJSON(const base::json::Reader& r) { r.get("nonce", nonce); }
  };
  struct tc {
    // `err` has three forms: empty for success, "?" for any failure, and otherwise the exact
    // message. The "?" cases fail in the JSON decoder, whose wording is not pinned down.
    std::string path, nonce, err;
  };
  const tc cases[] = {
      {"/ok", "n1", ""},
      {"/refused", "", "403 Forbidden: 1 of 2 verifier signatures"},
      {"/long", "", "500 Internal Server Error: " + std::string(510, 'x')},
      {"/huge", "", "?"},  // cut at 4 MiB, so no longer JSON
      {"/text", "", "?"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.path);
    nonceOnly got;
    // Goes through attestGet, so one call covers the sending, the reading of the status and the
    // decoding.
    auto ok = attestGet(base::Background(), client, url + t.path, got);
    if (t.err.empty()) {
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_EQ(got.nonce, t.nonce);
    } else {
      ASSERT_FALSE(ok);
      if (t.err != "?") {
        EXPECT_EQ(ok.error().message(), t.err);
      }
    }
  }
  nonceOnly echoed;
  // The server returns the content type and the body it received inside "nonce", so one comparison
  // checks both halves of the request.
  ASSERT_TRUE(attestPost(base::Background(), client, url + "/echo", nlohmann::ordered_json{{"a", 1}}, echoed));
  EXPECT_EQ(echoed.nonce, R"(application/json {"a":1})");

  // A controller that answers without a nonce ends the attempt at its first step.
  NodeAttestor a{.NodeID = "n", .Controller = url, .Client = std::make_shared<base::http::Client>()};
  // GPU, CPU and the verifiers are left unset: the attempt must return right after the "{}"
  // answer, before it uses any of them.
  auto once = a.Once(base::Background());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "nonce: the controller answered without a nonce");
}

// A clock that keeps every wait it is asked for.
struct waitsClock : base::FakeClock {
  // Mutable because Sleep and last are const; the loop's thread appends while the test's thread
  // reads.
  mutable std::mutex mu;
  mutable std::vector<base::Duration> waits;
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    {
      // The wait is recorded before the sleep begins, so it is there once AwaitSleepers returns.
      // The inner block frees the lock first; otherwise last() would block for as long as the loop
      // sleeps.
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    return FakeClock::Sleep(ctx, d);
  }
  // Needs at least one recorded wait, so call it only after AwaitSleepers.
  base::Duration last() const {
    std::lock_guard lock(mu);
    return waits.back();
  }
};

TEST(AttestLoop, WaitsAThirdOfTheValidityAtLeastAMinute) {
  waitsClock clock;
  base::log::CapturedDefaultLog log;
  std::atomic<int> attempts = 0;
  attestAttempt once = [&](const base::Context&) -> base::Result<std::pair<std::string, base::Time>> {
    // Three attempts, one for each rule: 30 seconds of validity, an hour of validity, and a
    // failure. Further attempts would fail too.
    switch (++attempts) {
      case 1:
        return std::pair{std::string("r1"), clock.Now() + base::kSecond * 30};
      case 2:
        return std::pair{std::string("r2"), clock.Now() + base::kHour};
      default:
        return base::Error("controller: 503 Service Unavailable: busy");
    }
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { attestLoop(ctx, clock, once); });

  // Once the loop sleeps, its attempt and its log line are done, so the checks below do not race
  // with its thread.
  clock.AwaitSleepers(1);
  EXPECT_EQ(clock.last(), base::kSecond * 60) << "not the 10 seconds a third would give";
  EXPECT_TRUE(log.has("attested"));
  // Moves the clock by exactly the wait that was asked for, which starts the second attempt.
  clock.Advance(base::kSecond * 60);
  clock.AwaitSleepers(1);
  // A third of the hour the second attempt was given, counted from the moved clock.
  EXPECT_EQ(clock.last(), base::kMinute * 20);
  clock.Advance(base::kMinute * 20);
  clock.AwaitSleepers(1);
  // Back to a minute after the failure: the 20 minutes before it have no influence.
  EXPECT_EQ(clock.last(), base::kSecond * 60);
  EXPECT_EQ(log.count("attestation failed"), 1);
  EXPECT_TRUE(log.has("503 Service Unavailable"));
  EXPECT_EQ(attempts.load(), 3);

  cancel();  // during the wait
  // Returns only if the cancelled sleep ends the loop, as the clock is not moved again.
  loop.join();
  // Still 3, so the loop left from its wait without a fourth attempt.
  EXPECT_EQ(attempts.load(), 3);
}

}  // namespace
}  // namespace garnock
