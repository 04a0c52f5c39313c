// Sealed weights against a key fetcher of the test's own: when the key is asked for, where
// the decrypted copy lives, and that no failed decryption leaves plaintext behind.
#include "garnock/node/weights.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "artifact/sealed_file.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "pki/ca.h"

namespace garnock {
namespace {

// A sealed model signed by a fresh CA, with a fetcher that counts its calls.
struct sealedFixture {
  // Read before the constructor body changes TMPDIR. An unset variable is kept as an empty string,
  // which the destructor turns back into unset.
  std::string tmpBefore = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  base::fs::TempDir dir;
  std::shared_ptr<const pki::CA> ca;
  std::string dek = artifact::NewDEK();
  // 4 + 100000 = 100004 bytes of plaintext, compared in full with the decrypted copy.
  std::string plaintext = "GGUF" + std::string(100000, 'w');
  std::string sealed;
  int fetches = 0;

  sealedFixture() {
    // The decrypted copy's folder goes into this test's own temporary folder.
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    ca = *pki::LoadOrCreateCA(dir.Path("tls"));
    sealed = dir.Path("m.smf");
    // writePlain leaves m.gguf in the folder on purpose, because manifest() hashes it later for
    // the plaintext digest.
    auto in = artifact::File::Open(writePlain());
    auto out = artifact::File::Create(sealed, 0644, true);
    // Close comes last in the chain, so the sealed file is complete before a test hashes it.
    // ASSERT macros cannot be used in a constructor, hence the abort.
    if (!in || !out || !artifact::Encrypt(out->writer(), in->reader(), dek) || !out->Close()) abort();
  }
  ~sealedFixture() {
    if (tmpBefore.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", tmpBefore.c_str(), 1);
    }
  }
  std::string writePlain() {
    const std::string p = dir.Path("m.gguf");
    if (!base::fs::WriteAtomic(p, plaintext, 0644)) abort();
    return p;
  }
  // Describes the files as they are now. A test can alter the result before assignment() signs it.
  artifact::Manifest manifest() {
    auto sum = artifact::HashFile(sealed);
    return {.Model = "m", .SHA256 = sum->sha256, .Size = sum->size, .Encrypted = true,
            .PlainSHA256 = artifact::HashFile(dir.Path("m.gguf"))->sha256};
  }
  // Signs whatever manifest it is given, so an altered digest or size still has a good signature
  // and is caught by open, not by newWeights.
  Assignment assignment(const artifact::Manifest& m, bool bundle = false) {
    return Assignment{.Model = "m", .File = sealed, .Bundle = bundle, .Manifest = *artifact::Sign(m, *ca)};
  }
  // An empty key stands for the right one. The returned function holds a pointer to the fixture,
  // so the fixture must outlive the weights; the tests declare it first for that reason.
  weights::KeyFetcher fetcher(std::string key = "") {
    if (key.empty()) key = dek;
    return [this, key](const base::Context&) -> base::Result<std::string> {
      ++fetches;
      return key;
    };
  }
  // Aborts when newWeights refuses, so a test that expects a refusal there has to call newWeights
  // directly.
  std::unique_ptr<weights> make(const artifact::Manifest& m, weights::KeyFetcher f = nullptr) {
    auto w = newWeights(ca->PEM, f ? std::move(f) : fetcher(), assignment(m));
    if (!w) abort();
    return std::move(*w);
  }
  // The tamsel-weights-* folders in TMPDIR.
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("tamsel-weights-")) out.push_back(e.path().string());
    }
    return out;
  }
};

// Gives 0 when the path cannot be read, so a missing file fails the mode comparisons. The mask
// drops the file type bits and leaves the permissions.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Follows one weights object through four opens. The fetch count goes 1, 1, 2, 3: only the second
// open finds a usable copy.
TEST(SealedWeights, DecryptsOncePerCopyAndAgainAfterItIsDropped) {
  sealedFixture f;
  auto w = f.make(f.manifest());
  auto first = w->open(base::Background());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->noMmap);
  EXPECT_EQ(f.fetches, 1);
  ASSERT_EQ(f.copies().size(), 1u);
  const std::string folder = f.copies()[0];
  EXPECT_EQ(first->path, folder + "/model.gguf");
  // The folder keeps other users out, and the copy itself is readable and writable by its owner
  // alone.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(first->path), 0600u);
  EXPECT_EQ(*base::fs::ReadFile(first->path), f.plaintext);

  auto second = w->open(base::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(f.fetches, 1) << "a copy on disk needs no key";

  {
    base::log::CapturedDefaultLog log;
    EXPECT_TRUE(w->dropPlaintext());
    EXPECT_FALSE(base::fs::Exists(first->path));
    EXPECT_EQ(log.count("decrypted weights removed from disk; the model now lives only in the engine's memory"), 1);
    EXPECT_TRUE(w->dropPlaintext());
    // The count covers both drops, so it stays at 1 only if the second returned early on removed_.
    EXPECT_EQ(log.count("decrypted weights removed"), 1) << "a second drop has nothing to say";
  }
  auto again = w->open(base::Background());
  ASSERT_TRUE(again);
  // The path is the same because the drop deleted the file but kept its folder.
  EXPECT_EQ(again->path, first->path);
  EXPECT_EQ(f.fetches, 2);

  // Deleted behind the node's back: decrypted anew on the next start.
  ASSERT_TRUE(base::fs::Remove(again->path));
  // Here removed_ is still false; it is the existence check in open that notices the loss and
  // leads to a third fetch.
  auto fresh = w->open(base::Background());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(f.fetches, 3);
  EXPECT_EQ(*base::fs::ReadFile(fresh->path), f.plaintext);

  w->close();
  EXPECT_TRUE(f.copies().empty());
}

// The removal in dropPlaintext finds no file, yet must succeed, set removed_ and log once, so that
// the second call stays silent.
TEST(SealedWeights, AVanishedCopyIsStillMarkedRemovedOnce) {
  sealedFixture f;
  auto w = f.make(f.manifest());
  auto opened = w->open(base::Background());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(base::fs::Remove(opened->path));
  base::log::CapturedDefaultLog log;
  EXPECT_TRUE(w->dropPlaintext());
  EXPECT_TRUE(w->dropPlaintext());
  EXPECT_EQ(log.count("decrypted weights removed from disk"), 1);
}

// Each case breaks one thing and checks the error, how often the key was fetched and that no
// model.gguf remains.
TEST(SealedWeights, RefusalsLeaveNoPlaintext) {
  struct tc {
    const char* name;
    // Applied before signing, so newWeights accepts the manifest and the failure comes from open.
    std::function<void(artifact::Manifest&)> change;
    std::string key;  // empty: the right one
    // Empty means the mismatch error that begins with the sealed file's path, which is known only
    // once the fixture exists.
    std::string err;  // a prefix of the error
    int fetches;
  };
  // The fetch counts show where open stops. A size that is off by one fails at the stat, before
  // the fetcher, giving 0; the other three fail during or after decryption, giving 1.
  const tc cases[] = {
      {"plaintext digest", [](artifact::Manifest& m) { m.PlainSHA256 = std::string(64, '0'); }, "",
       "decrypted weights do not match the manifest", 1},
      {"wrong key", [](artifact::Manifest&) {}, artifact::NewDEK(),
       "encrypted weights corrupt, truncated or tampered with", 1},
      {"sealed file one byte off", [](artifact::Manifest& m) { m.Size += 1; }, "", "", 0},
      // Hashed in the read that decrypts it, so its key has been asked for.
      {"sealed file digest", [](artifact::Manifest& m) { m.SHA256 = std::string(64, '0'); }, "", "", 1},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    sealedFixture f;
    artifact::Manifest m = f.manifest();
    t.change(m);
    auto w = f.make(m, f.fetcher(t.key));
    auto r = w->open(base::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(t.err.empty() ? f.sealed + " does not match the signed manifest" : t.err))
        << r.error().message();
    EXPECT_EQ(f.fetches, t.fetches);
    // A failed open removes the file but may leave its empty folder, which is close's to delete.
    // In the size case no folder was made and the loop has nothing to visit.
    for (const std::string& folder : f.copies()) EXPECT_FALSE(base::fs::Exists(folder + "/model.gguf"));
    w->close();
    EXPECT_TRUE(f.copies().empty());
  }
}

TEST(SealedWeights, ManifestChecksBeforeAnyKey) {
  sealedFixture f;
  // A node without a CA bundle cannot check a manifest it is given.
  auto plainNode = newWeights("", f.fetcher(), f.assignment(f.manifest()));
  ASSERT_FALSE(plainNode);
  EXPECT_EQ(plainNode.error().message(), "model manifest: no certificate in the CA PEM");

  // The signature and model name are fine, so newWeights succeeds. open then refuses the mix of
  // bundle and encrypted before it reaches the fetcher, which is why the count stays at 0.
  auto folder = newWeights(f.ca->PEM, f.fetcher(), f.assignment(f.manifest(), /*bundle=*/true));
  ASSERT_TRUE(folder);
  auto r = (*folder)->open(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a folder model cannot be encrypted");
  EXPECT_EQ(f.fetches, 0);
}

// Traces a refusal through every layer: fetchDEK turns the 403 and its body into "403 Forbidden:
// ...", and open puts "model key" in front. The sealed file is intact, so the recheck in open does
// not replace that error.
TEST(SealedWeights, AKeyRefusalCarriesTheControllersReason) {
  sealedFixture f;
  std::string path;
  base::http::Server srv([&](base::http::ResponseWriter& w, base::http::Request& r) {
    path = r.method() + " " + r.path();
    base::http::WriteError(w, "node not cleared for this model's key", 403);
  });
  // Port 0 lets the system pick a free port, which srv.port() reports afterwards.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 30});
  // The base URL ends in a slash here and has none in the next test; the path check below shows
  // that no double slash results.
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto w = f.make(f.manifest(), [&](const base::Context& ctx) { return fetchDEK(ctx, *client, url, "n1", "m"); });
  auto r = w->open(base::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model key: 403 Forbidden: node not cleared for this model's key");
  EXPECT_EQ(path, "POST /v1/nodes/n1/dek");
  w->close();
}

TEST(SealedWeights, FetchDEKReadsTheReleasedKey) {
  const std::string dek = artifact::NewDEK();
  std::string got;
  base::http::Server srv([&](base::http::ResponseWriter& w, base::http::Request& r) {
    got = *r.ReadBody(1024);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"dek\":\"" + base::Base64Encode(dek) + "\"}\n");
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  base::http::Client client(base::http::ClientOptions{.timeout = base::kSecond * 30});
  auto key = fetchDEK(base::Background(), client, "http://127.0.0.1:" + std::to_string(srv.port()), "n1", "m");
  ASSERT_TRUE(key) << key.error().message();
  // The server sent the key as Base64 with a newline after the JSON; the caller gets the raw bytes
  // back.
  EXPECT_EQ(*key, dek);
  // An exact match, so the request body must stay compact, with no spaces.
  EXPECT_EQ(got, "{\"model\":\"m\"}");
}

}  // namespace
}  // namespace garnock
