/*
 * Exercises the registry from signing to lookup, against a local TLS file server and a temporary
 * data folder. The helpers build a registry's JSON, wrap it in a signed envelope and open a store
 * that trusts the server's certificate. The tests then check which serial wins, what is saved,
 * which documents are refused and with what message, how classes reach GPU classification and how
 * source addresses are chosen.
 */
#include "client/registry/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/gpu/gpu.h"
#include "testing/fileserver/fileserver.h"

namespace client {
namespace {

// Has the 64 characters of a SHA-256 in hex; no asset is downloaded here, so it need not match any
// content.
const std::string kSha(64, 'a');

// Builds a runtimes object with one entry holding one asset. The defaults form an acceptable
// entry, so a test spoils just the argument it is about.
std::string runtimes(std::string_view key, std::string_view url = "https://h/x.tar.gz", std::string_view sha = kSha,
                     int64_t size = 10, std::string_view mirror = "") {
  nlohmann::ordered_json a{{"url", url}, {"sha256", sha}, {"size", size}};
  if (!mirror.empty()) a["mirrors"] = {mirror};
  return nlohmann::ordered_json{{std::string(key), {{"version", "b1"}, {"assets", {a}}}}}.dump();
}

// An empty rt gives the default valid entry. The extra text is raw JSON members without outer
// braces, placed after a comma, as the harness profile case does.
std::string doc(int serial, std::string_view rt = "", std::string_view extra = "") {
  std::string s = "{\"serial\":" + std::to_string(serial) + ",\"runtimes\":" +
                  (rt.empty() ? runtimes("llamacpp/linux/cpu") : std::string(rt));
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : server({.tls = true}) {
    keys[0] = base::crypto::Ed25519GenerateKey();
    keys[1] = base::crypto::Ed25519GenerateKey();
    keyText = base::Base64Encode(base::crypto::Ed25519PublicOf(keys[0])) + "," +
              base::Base64Encode(base::crypto::Ed25519PublicOf(keys[1]));
  }
  // Classes put in force outlive the store that loaded them, so the defaults are restored for the
  // next test.
  ~RegistryTest() override { useClasses(fit::DefaultManifest()); }

  // The signature covers the raw body, not its base64 text. The second key signs by default, which
  // also shows that keys after the first are tried.
  std::string sign(std::string_view body, int key = 1) {
    return nlohmann::ordered_json{{"registry", base::Base64Encode(body)},
                                  {"signature", base::Base64Encode(*base::crypto::Ed25519Sign(keys[key], body))}}
        .dump();
  }
  std::vector<std::string> pubs() {
    return {std::string(base::crypto::Ed25519PublicOf(keys[0])), std::string(base::crypto::Ed25519PublicOf(keys[1]))};
  }
  std::shared_ptr<RegistryStore> store(std::vector<std::string> names) {
    std::vector<std::string> urls;
    for (const auto& n : names) urls.push_back(server.url("/file/" + n));
    auto s = NewRegistryStore(urls, keyText, dir.path());
    base::http::ClientOptions o;
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = server.caPEM();
    auto http = std::make_shared<base::http::Client>(o);
    // Replaces the transport that NewRegistryStore set, since the test server's certificate is
    // signed by its own authority; this must happen before the first fetch.
    s->Transport = [http](const base::Context& ctx, base::http::ClientRequest r) { return http->Do(ctx, std::move(r)); };
    return s;
  }
  std::string saved() { return base::fs::ReadFile(dir.Path("registry.json")).value_or("<none>"); }

  std::string keys[2];
  std::string keyText;
  standin::FileServer server;
  base::fs::TempDir dir;
};

TEST_F(RegistryTest, KeepsTheHighestSerialAndNeverGoesBack) {
  const std::string seven = sign(doc(7)), nine = sign(doc(9), 1), eight = sign(doc(8), 0);
  server.put("7", seven);
  server.put("9", nine);
  server.put("8", eight);
  auto s = store({"7", "9"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(Refresh(s.get(), base::Background())) << "the second key's signature is accepted";
  EXPECT_EQ(s->current()->Serial, 9);
  EXPECT_EQ(saved(), nine) << "the exact bytes served";
  auto b = Lookup(s.get(), "llamacpp", "linux", "cpu");
  EXPECT_TRUE(b.Found);
  EXPECT_EQ(b.Version, "b1");

  // A new store on the same folder holds nothing in memory, so its refresh must read serial 9 from
  // the saved file before it can refuse 8.
  auto older = store({"8"});
  auto r = older->Refresh(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registry: serial 8 is older than the 9 already held") << "loaded from the saved file";
  EXPECT_EQ(saved(), nine);

  // Absent store: nothing found, a refresh succeeds.
  EXPECT_FALSE(Lookup(nullptr, "llamacpp", "linux", "cpu").Found);
  EXPECT_TRUE(Refresh(nullptr, base::Background()));
  EXPECT_FALSE(NewRegistryStore({}, "not-a-key", dir.path())) << "a malformed key yields no store";
}

TEST_F(RegistryTest, RefusesBadDocuments) {
  struct Case {
    std::string name, body, want;
    // When left empty, the loop signs the body properly, so that the refusal comes from the
    // content and not from the signature.
    std::string signature = "";
  } cases[] = {
      {"not base64", "", "registry: unreadable"},
      {"63-byte signature", doc(1), "registry: unreadable signature", base::Base64Encode(std::string(63, 'x'))},
      {"no serial", doc(0), "registry: no serial"},
      {"two-part key", doc(1, runtimes("llamacpp/linux")), "registry: entry \"llamacpp/linux\" is incomplete"},
      {"http asset", doc(1, runtimes("a/b/c", "http://h/x")),
       "registry: \"a/b/c\" has an asset without an https address, hash or size"},
      {"63-character hash", doc(1, runtimes("a/b/c", "https://h/x", std::string(63, 'a'))),
       "registry: \"a/b/c\" has an asset without an https address, hash or size"},
      {"size 0", doc(1, runtimes("a/b/c", "https://h/x", kSha, 0)),
       "registry: \"a/b/c\" has an asset without an https address, hash or size"},
      {"http mirror", doc(1, runtimes("a/b/c", "https://h/x", kSha, 1, "http://m/x")),
       "registry: \"a/b/c\" has a mirror that is not https"},
      {"bad profile", doc(1, "", R"("harness_profiles":[{"match":["q"]},{"match":["q"],"top_k":300}])"),
       "registry: harness profile 1: top_k 300 out of [0, 200]"},
  };
  for (const Case& c : cases) {
    // The first case is picked by its name: "%%%" is not base64, while its signature is a valid
    // one over the empty body.
    std::string text = c.name == "not base64" ? "%%%" : base::Base64Encode(c.body);
    std::string sig = c.signature.empty() ? base::Base64Encode(*base::crypto::Ed25519Sign(keys[0], c.body)) : c.signature;
    auto r = VerifyRegistryAny(pubs(), text, sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // The signature is well formed, but the one key accepted here is the second and the first one
  // signed.
  auto other = VerifyRegistryAny({pubs()[1]}, base::Base64Encode(doc(1)),
                                 base::Base64Encode(*base::crypto::Ed25519Sign(keys[0], doc(1))));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "registry: the signature is not a release key's");

  // The blanks alone fill the limit of 1,048,576 bytes, so the valid document after them is not
  // read and decoding sees nothing but blanks. The message has no "registry: " prefix because it
  // comes from the envelope's decoding.
  server.put("big", std::string(1 << 20, ' ') + sign(doc(1)));
  auto s = store({"big"});
  auto big = s->fetch(base::Background(), server.url("/file/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "unreadable");
}

TEST_F(RegistryTest, GPUClassesFromTheRegistryChangeTheClassification) {
  GPU g{.Name = "NVIDIA GeForce RTX 4090", .Vendor = "nvidia", .VRAMGiB = 24, .CC = "8.9", .Driver = 570};
  // Taken before the refresh, so the later comparison shows that the registry caused the change
  // and the class was not already there.
  const std::string before = g.describe().Class;
  const std::string classes =
      R"("builds":[{"id":"cpu-only","backend":"cpu"}],"gpu_classes":[{"id":"test-class","match":{"vendor":"nvidia"},"builds":["cpu-only"],"roles":{}}])";
  server.put("c", sign(doc(3, "", classes)));
  auto s = store({"c"});
  ASSERT_TRUE(s->Refresh(base::Background()));
  EXPECT_NE(before, "test-class");
  EXPECT_EQ(g.describe().Class, "test-class");
}

TEST(RegistrySources, OrderAndFilter) {
  // The first text is a comma-separated list whose blanks are trimmed and whose plain http address
  // is dropped. Both spellings of the gateway, with and without the final slash, give one address,
  // which must appear once.
  auto got = RegistrySources(" https://a , http://b", {"https://gw/", "https://gw", ""});
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "https://a");
  EXPECT_EQ(got[1], "https://gw/client/registry.json");
  for (const auto& s : got) EXPECT_NE(s, "http://b");
  EXPECT_EQ(std::count(got.begin(), got.end(), "https://gw/client/registry.json"), 1);
}

}  // namespace
}  // namespace client
