// `garnock verifier` as a program: its start-up refusals, each a line "verifier: ..." and
// exit 1, a flag error with the usage and exit 2, the key it keeps across starts, and the
// appraisal of real-looking evidence until an interrupt.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attestation/verifier_wire.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/proc.h"
#include "testing/tee_evidence/node_evidence.h"

#include "garnock_program.h"

namespace {

// What one finished run of the program left behind: its printed text, with standard output and
// standard error merged, and its exit status.
struct verifierOutcome {
  std::string out;
  int code;
};

// Waits for the program to exit and sets no deadline of its own, so it suits only arguments that
// make the verifier refuse to start; one that began serving would hold the test here. The list is
// taken by value, so putting the subcommand in front leaves the caller's copy alone.
verifierOutcome runVerifier(std::vector<std::string> args) {
  args.insert(args.begin(), "verifier");
  base::proc::Command cmd{.path = GARNOCK_PATH, .args = std::move(args), .output = base::proc::Output::kCombined};
  auto r = base::proc::Run(base::Background(), cmd);
  return {r.output, r.status.code};
}

// A PEM file with one self-signed certificate.
std::string verifierRootsPEM() {
  const std::string key = base::crypto::Ed25519GenerateKey();
  base::crypto::CertificateTemplate t;
  t.serialNumber = "\x01";
  t.commonName = "root";
  // Fixed bounds rather than ones taken from the clock: the certificate is valid for 300,000,000
  // seconds, about nine and a half years, whenever the test runs.
  t.notBefore = base::Time::Unix(1'700'000'000);
  t.notAfter = base::Time::Unix(2'000'000'000);
  t.isCA = true;
  auto cert = base::crypto::CreateCertificate(t, base::crypto::Ed25519PublicOf(key), nullptr, key);
  // ASSERT_* returns without a value and so cannot be used in a function that returns a string.
  if (!cert) abort();
  return base::crypto::PEMEncode("CERTIFICATE", cert->der());
}

TEST(GarnockVerifier, StartUpRefusals) {
  base::fs::TempDir dir;
  const std::string key = dir.Path("v.key");
  const std::string roots = dir.Path("roots.pem");
  const std::string empty = dir.Path("empty.pem");
  const std::string noKeys = dir.Path("nokeys.json");
  const std::string notPEM = dir.Path("notpem.json");
  const std::string rsaKey = dir.Path("rsa.json");
  const std::string badKey = dir.Path("bad.json");
  ASSERT_TRUE(base::fs::WriteAtomic(roots, verifierRootsPEM()));
  // Well-formed PEM with the wrong label: a roots file must hold a CERTIFICATE block, so this one
  // has to count as having none.
  ASSERT_TRUE(base::fs::WriteAtomic(empty, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(noKeys, "{}"));
  ASSERT_TRUE(base::fs::WriteAtomic(notPEM, R"({"k1":"just text"})"));
  // k1 is an elliptic-curve key, so the refusal has to pass over it and name k2, the RSA one.
  ASSERT_TRUE(base::fs::WriteAtomic(rsaKey, nlohmann::json{{"k1", tee_evidence::Key::P384().publicPEM()},
                                                           {"k2", tee_evidence::Key::RSAPSS().publicPEM()}}
                                                .dump()));
  // A certificate where a public key belongs: it gets past the "not PEM" check and fails at the
  // next one, when the key is parsed.
  ASSERT_TRUE(base::fs::WriteAtomic(badKey, nlohmann::json{{"k1", verifierRootsPEM()}}.dump()));
  struct tc {
    std::vector<std::string> args;
    std::string why;
  };
  // Enough flags to get past the -id check but no appraiser, so each case built on this list is
  // refused for what it adds, or for adding nothing.
  const std::vector<std::string> base = {"-id", "v1", "-key", key, "-listen", "127.0.0.1:0"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // A case for a late check also satisfies the earlier ones: the plain http collateral address
  // comes with -tdx-roots, or the "needs" refusal would answer first. The -snp-crl list has one
  // good and one bad entry, and the message must name only the bad one.
  const tc cases[] = {
      {{"-key", key}, "-id is required"},
      {with({}), "no appraiser configured: give -snp-roots, -tdx-roots, -nras-keys or -nras-jwks"},
      {with({"-tdx-collateral", "https://pcs"}), "-tdx-collateral needs -tdx-roots"},
      {with({"-snp-crl", "https://kds"}), "-snp-crl needs -snp-roots"},
      {with({"-nras-roots", roots}), "-nras-roots needs -nras-jwks"},
      {with({"-nras-jwks", "http://keys"}), "-nras-jwks must be an https address"},
      {with({"-tdx-roots", roots, "-tdx-collateral", "http://pcs"}), "-tdx-collateral must be an https address"},
      {with({"-snp-roots", roots, "-snp-crl", "https://a,http://b"}), "-snp-crl: \"http://b\" is not an https address"},
      {with({"-snp-roots", empty}), empty + ": no certificate found"},
      {with({"-tdx-roots", empty}), empty + ": no certificate found"},
      {with({"-nras-keys", noKeys}), noKeys + ": want a JSON object that maps \"kid\" to \"PEM public key\""},
      {with({"-nras-keys", notPEM}), notPEM + ": key k1 is not PEM"},
      {with({"-nras-keys", rsaKey}), rsaKey + ": key k2 is not an ECDSA key"},
      {with({"-nras-keys", badKey}), badKey + ": key k1: malformed public key"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.why);
    verifierOutcome o = runVerifier(t.args);
    EXPECT_EQ(o.code, 1);
    // Equality, not a search: the refusal must be the only thing printed on either stream.
    EXPECT_EQ(o.out, "verifier: " + t.why + "\n");
  }

  // No -id is given either, so exit 2 also shows that flags are parsed before the required ones
  // are checked.
  verifierOutcome bad = runVerifier({"-nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("flag provided but not defined: -nope"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("-nras-keys"), std::string::npos) << "the usage follows: " << bad.out;
}

TEST(GarnockVerifier, KeepsItsKey) {
  base::fs::TempDir dir;
  const std::string key = dir.Path("v.key");
  // With no appraiser the run ends by itself with exit 1, yet the key file must already be written
  // by then.
  ASSERT_EQ(runVerifier({"-id", "v1", "-key", key}).code, 1);
  auto first = base::fs::ReadFile(key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(runVerifier({"-id", "v1", "-key", key}).code, 1);
  // A new key on each start would change the public key that the verifier announces and that its
  // signatures are checked with.
  EXPECT_EQ(base::fs::ReadFile(key).value_or(""), *first);
  // A key file that is not a key stops the start.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("short.key"), "short"));
  verifierOutcome o = runVerifier({"-id", "v1", "-key", dir.Path("short.key")});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.starts_with("verifier: ")) << o.out;
}

// Writes *status only once a response has arrived. On a transport failure it returns the error's
// text in place of a body and leaves *status at the caller's earlier value. An HTTP refusal such
// as 422 is an ordinary result here.
std::string fetch(const std::string& method, const std::string& url, std::string body, int* status) {
  base::http::Client client(base::http::ClientOptions{.timeout = base::kSecond * 20});
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  auto resp = client.Do(base::Background(), std::move(req));
  if (!resp) return resp.error().message();
  *status = resp->status();
  return resp->ReadAll(1 << 20).value_or("");
}

// The built verifier with AMD-style roots and a pinned NVIDIA-style key announces itself,
// signs claims over real GPU tokens and an SEV-SNP report, refuses evidence bound to
// another nonce, and stops cleanly on an interrupt.
TEST(GarnockVerifier, AppraisesEvidenceUntilInterrupted) {
  base::fs::TempDir dir;
  tee_evidence::NodeEvidence node;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("roots.pem"), node.RootsPEM()));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("keys.json"), node.KeysJSON()));
  garnocktest::program v(dir.path(), {"verifier", "-id", "v1", "-key", "v.key", "-listen", "127.0.0.1:0",
                                      "-snp-roots", "roots.pem", "-nras-keys", "keys.json", "-nras-issuer",
                                      node.Issuer, "-reference", "ref-7"});
  const std::string listen = v.field("verifier ready", "listen");
  ASSERT_FALSE(listen.empty()) << v.output();
  // Port 0 asks the system for a free port; the log must show the one it chose, because the
  // requests below are sent there.
  EXPECT_FALSE(listen.ends_with(":0")) << listen;
  const std::string flag = v.unquotedField("verifier ready", "controller_flag");
  // Three characters for "v1=" and 64 hex digits for the 32 bytes of an Ed25519 public key.
  ASSERT_EQ(flag.size(), 3u + 64u) << flag;
  ASSERT_TRUE(flag.starts_with("v1="));
  const std::string pub = base::HexDecode(flag.substr(3)).value_or("");

  int status = 0;
  std::string body = fetch("GET", "http://" + listen + "/v1/info", "", &status);
  ASSERT_EQ(status, 200) << body;
  auto info = nlohmann::json::parse(body);
  EXPECT_EQ(info["id"], "v1");
  // The flag carries the key in hex and the info route in base64, so both are decoded before they
  // are compared.
  EXPECT_EQ(base::Base64Decode(info["public_key"].get<std::string>()).value_or(""), pub);

  const std::string nonce(32, 'a');
  attestation::AttestRequest req{.NodeID = "n1", .Nonce = nonce, .Evidence = node.For(nonce, "", base::SystemClock().Now())};
  body = fetch("POST", "http://" + listen + "/v1/attest", base::json::Canonical(req.ToJSON()), &status);
  ASSERT_EQ(status, 200) << body;
  attestation::AttestResponse got;
  ASSERT_TRUE(base::json::Decode(body, got)) << body;
  EXPECT_EQ(got.Claims.NodeID, "n1");
  EXPECT_EQ(got.Claims.Measurement, node.MeasurementHex());
  EXPECT_EQ(got.Claims.Class, "confidential");
  // An absent device list becomes an empty one, which fails the count instead of being read
  // through an empty optional.
  EXPECT_EQ(got.Claims.Devices.value_or(std::vector<std::string>{}).size(), 3u);
  EXPECT_EQ(got.Sig.Verifier, "v1");
  // The signed bytes are rebuilt from the decoded claims, so a field lost or altered in decoding
  // would break the signature too.
  EXPECT_TRUE(base::crypto::Ed25519Verify(pub, got.Claims.Canonical(), got.Sig.Signature));
  EXPECT_TRUE(v.await("evidence appraised"));

  // The same evidence offered for another nonce binds to nothing.
  req.Nonce = std::string(32, 'b');
  // Only the request's nonce has changed; the evidence inside was still made for the 32 'a' bytes.
  body = fetch("POST", "http://" + listen + "/v1/attest", base::json::Canonical(req.ToJSON()), &status);
  EXPECT_EQ(status, 422) << body;
  EXPECT_TRUE(v.await("evidence refused"));

  v.signal(SIGINT);
  // Exit 0 shows that the program handled the interrupt itself; the signal's default action would
  // have killed it.
  EXPECT_EQ(v.wait(), 0) << v.output();
}

}  // namespace
