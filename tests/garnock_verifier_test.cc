// `garnock verifier` as a program: its start-up refusals, each a line "verifier: ..." and
// exit 1, a flag error with the usage and exit 2, and the key it keeps across starts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/fs.h"
#include "base/proc.h"

namespace {

struct verifierOutcome {
  std::string out;
  int code;
};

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
  t.notBefore = base::Time::Unix(1'700'000'000);
  t.notAfter = base::Time::Unix(2'000'000'000);
  t.isCA = true;
  auto cert = base::crypto::CreateCertificate(t, base::crypto::Ed25519PublicOf(key), nullptr, key);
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
  ASSERT_TRUE(base::fs::WriteAtomic(roots, verifierRootsPEM()));
  ASSERT_TRUE(base::fs::WriteAtomic(empty, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(noKeys, "{}"));
  ASSERT_TRUE(base::fs::WriteAtomic(notPEM, R"({"k1":"just text"})"));
  struct tc {
    std::vector<std::string> args;
    std::string why;
  };
  const std::vector<std::string> base = {"-id", "v1", "-key", key, "-listen", "127.0.0.1:0"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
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
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.why);
    verifierOutcome o = runVerifier(t.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "verifier: " + t.why + "\n");
  }

  verifierOutcome bad = runVerifier({"-nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("flag provided but not defined: -nope"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("-nras-keys"), std::string::npos) << "the usage follows: " << bad.out;
}

TEST(GarnockVerifier, KeepsItsKey) {
  base::fs::TempDir dir;
  const std::string key = dir.Path("v.key");
  ASSERT_EQ(runVerifier({"-id", "v1", "-key", key}).code, 1);
  auto first = base::fs::ReadFile(key);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(runVerifier({"-id", "v1", "-key", key}).code, 1);
  EXPECT_EQ(base::fs::ReadFile(key).value_or(""), *first);
  // A key file that is not a key stops the start.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("short.key"), "short"));
  verifierOutcome o = runVerifier({"-id", "v1", "-key", dir.Path("short.key")});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.starts_with("verifier: ")) << o.out;
}

}  // namespace
