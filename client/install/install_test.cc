/*
 * Drives archive unpacking and the install calls with real archives, a temporary data folder and a
 * loopback TLS server. The fixture packs archives and serves their bytes, publish signs a registry
 * that names them, and the tests compare the returned folder, the files on disk and the number of
 * requests. The store behind reg is created by the first publish, so a test calls that before
 * passing reg on; tests that pass nullptr run on the built-in rows. Those rows, the reference
 * model and the shipped-folder hook are shared by the whole process, so tests that replace them
 * put the old value back.
 */
#include "client/install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/install/unpack.h"
#include "client/system/filelock.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/github_release.h"
#include "testing/fileserver/test_archives.h"
#include "testing/fileserver/test_files.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using standin::digestOf;

using entry = standin::archiveEntry;
using standin::pack;

TEST(Unpack, EntryAndLinkRules) {
  base::fs::TempDir tmp;
  // The rows fill e as name, content and link target: two strings make a file, a third makes a
  // link.
  struct Case {
    std::string name;
    entry e;
    // Two rows show the order of the checks. "\x" is reported as "/x" because the slashes are
    // turned before the name is judged. The empty link has a colon in its name, which the name
    // rules refuse too, yet the link text is expected because the target is tested first.
    std::string want;
  } refused[] = {
      {"parent", {"../x", "x"}, "archive entry \"../x\" is not allowed"},
      {"absolute", {"/x", "x"}, "archive entry \"/x\" is not allowed"},
      {"backslash root", {"\\x", "x"}, "archive entry \"/x\" is not allowed"},
      {"drive", {"C:x", "x"}, "archive entry \"C:x\" is not allowed"},
      {"inner parent", {"a/../b", "x"}, "archive entry \"a/../b\" is not allowed"},
      {"dots in a name", {"notes..txt", "x"}, "archive entry \"notes..txt\" is not allowed"},
      {"link up", {"lib/a.so", "", "../x"}, "archive link \"lib/a.so\" -> \"../x\" is not allowed"},
      {"link into a folder", {"lib/a.so", "", "sub/x"}, "archive link \"lib/a.so\" -> \"sub/x\" is not allowed"},
      {"empty link", {"link:lib/a.so", "", ""}, "archive link \"link:lib/a.so\" -> \"\" is not allowed"},
  };
  for (const Case& c : refused) {
    const std::string file = tmp.Path(c.name + ".tar.gz");
    pack(file, {c.e});
    auto r = Unpack(file, tmp.Path("out-" + c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }

  const std::string good = tmp.Path("good.tar.bz2");
  // Only a first folder starting with "llama-b" is dropped: "llama-b11439/bin/llama-server" lands
  // at "bin/llama-server", while "llama/keep" and "llamab/keep" lack the hyphen in that place and
  // keep their folder.
  pack(good, {{"llama-b11439/bin/llama-server", "srv"}, {"llama/keep", "k"}, {"llamab/keep", "k"},
              {"lib/libfoo.so.1", "so"}, {"lib/libfoo.so", "", "libfoo.so.1"}});
  ASSERT_TRUE(Unpack(good, tmp.Path("good")));
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("good/bin/llama-server")), "srv");
  EXPECT_TRUE(base::fs::Exists(tmp.Path("good/llama/keep")));
  EXPECT_TRUE(base::fs::Exists(tmp.Path("good/llamab/keep")));
  // readlink adds no terminating zero; the zeroed buffer and the one byte held back supply it for
  // the string comparison.
  char target[64] = {};
  ASSERT_GT(::readlink(tmp.Path("good/lib/libfoo.so").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "libfoo.so.1");

  const std::string zip = tmp.Path("w.zip");
  // Backslashes in a stored name become folders on disk, so this one entry yields
  // "sub/dir/file.dll".
  pack(zip, {{"sub\\dir\\file.dll", "dll"}});
  ASSERT_TRUE(Unpack(zip, tmp.Path("zip")));
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("zip/sub/dir/file.dll")), "dll");

  // ".tgz" has no branch of its own and is read as gzip-compressed tar. The error text comes from
  // libarchive, so only the failure is checked.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("plain.tgz"), "not an archive", 0644));
  EXPECT_FALSE(Unpack(tmp.Path("plain.tgz"), tmp.Path("plain")));
}

// A loopback HTTPS file host with the packed llama.cpp build, and a signed registry that
// names it for "llamacpp/linux/cpu".
class InstallTest : public ::testing::Test {
 protected:
  // The one HTTP client made here goes to the fetcher and, in publish, to the registry store, so
  // both accept the certificate of the loopback server.
  InstallTest() : server({.tls = true}) {
    key = base::crypto::Ed25519GenerateKey();
    pack(tmp.Path("llama.tar.gz"), {{"llama-b11439/bin/llama-server", *base::fs::ReadFile(realLlama("llama-server"))}});
    archiveBytes = *base::fs::ReadFile(tmp.Path("llama.tar.gz"));
    serve("llama-b11439-bin-ubuntu-x64.tar.gz", archiveBytes);
    // This archive is served with a correct digest and size, so it passes the download check and
    // fails only when its entry name is judged during unpacking.
    pack(tmp.Path("bad.tar.gz"), {{"../evil", "x"}});
    serve("bad.tar.gz", *base::fs::ReadFile(tmp.Path("bad.tar.gz")));
    base::http::ClientOptions o;
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = server.caPEM();
    http = std::make_shared<base::http::Client>(o);
    fetcher = NewFetcher();
    fetcher.Client = http;
    data = tmp.Path("data");
  }

  std::string realLlama(const std::string& program) { return std::string(LLAMA_BIN) + "/" + program; }

  // The bytes are kept in served as well, since assetOf works out the digest and size from there.
  void serve(const std::string& name, const std::string& bytes) {
    served[name] = bytes;
    server.put(name, bytes);
  }
  // Call serve for the name first: operator[] would add a missing name with empty bytes, and the
  // result would describe an empty file.
  nlohmann::ordered_json assetOf(const std::string& name) {
    const std::string& bytes = served[name];
    return {{"url", server.url("/file/" + name)}, {"sha256", digestOf(bytes)}, {"size", bytes.size()}};
  }
  // Publishes a registry with these runtime entries and loads it into the store.
  void publish(int serial, nlohmann::ordered_json runtimes) {
    // The signature covers this exact string, and base64 carries it unchanged inside the outer
    // JSON. Dumping the object a second time for signing would tie the check to both dumps being
    // identical.
    const std::string body = nlohmann::ordered_json{{"serial", serial}, {"runtimes", runtimes}}.dump();
    server.put("registry", nlohmann::ordered_json{{"registry", base::Base64Encode(body)},
                                                  {"signature", base::Base64Encode(*base::crypto::Ed25519Sign(key, body))}}
                               .dump());
    // A later publish refreshes the same store instead of starting anew, which is how a test
    // changes the registry midway. The transport holds its own shared pointer to the client.
    if (!reg) {
      reg = NewRegistryStore({server.url("/file/registry")}, base::Base64Encode(base::crypto::Ed25519PublicOf(key)), data);
      reg->Transport = [h = http](const base::Context& ctx, base::http::ClientRequest r) { return h->Do(ctx, std::move(r)); };
    }
    ASSERT_TRUE(base::fs::MkdirAll(data, 0755));
    auto r = reg->Refresh(base::Background());
    ASSERT_TRUE(r) << r.error().message();
  }
  // Counts requests rather than files: whatever path was asked for, other than the registry's,
  // adds one. With digests pinned by the registry, an archive fetched once counts as one.
  size_t downloads() {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path != "/file/registry";
    return n;
  }

  base::fs::TempDir tmp;
  standin::FileServer server;
  std::string key, archiveBytes, data;
  std::shared_ptr<base::http::Client> http;
  // Null until the first publish.
  std::shared_ptr<RegistryStore> reg;
  Fetcher fetcher;
  std::map<std::string, std::string> served;
};

TEST_F(InstallTest, EnsureEngineInstallsOnceAndThenTakesNoLock) {
  publish(1, {{"llamacpp/linux/cpu",
               {{"version", "b11439"}, {"assets", {assetOf("llama-b11439-bin-ubuntu-x64.tar.gz")}}}}});
  // Progress texts are gathered in order, so the first and last can be compared below.
  std::vector<std::string> said;
  auto dir = ensureEngine(base::Background(), fetcher, reg.get(), data, "cpu", [&](const std::string& s) { said.push_back(s); });
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, data + "/llama/cpu");
  EXPECT_EQ(*base::fs::ReadFile(data + "/llama/cpu/.unpacked-b11439"), "b11439");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/llama/cpu/bin/llama-server").c_str(), &st), 0);
  // The server program must still be executable by its owner after passing through the archive.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(base::fs::Exists(data + "/downloads/llama-b11439-bin-ubuntu-x64.tar.gz")) << "removed after the install";
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front(), "下载 GPU 引擎（1/1）");
  EXPECT_EQ(said.back(), "解压 GPU 引擎");
  EXPECT_EQ(downloads(), 1u);

  // A live lock held by someone else does not stop a call that finds the marker.
  auto held = lockFile(base::Background(), data + "/llama/cpu.lock", nullptr);
  ASSERT_TRUE(held);
  // Passing nullptr gives an empty std::function, which throws when called, so this also covers an
  // install without a progress listener.
  auto again = ensureEngine(base::Background(), fetcher, reg.get(), data, "cpu", nullptr);
  ASSERT_TRUE(again) << again.error().message();
  // Still the one request of the first install.
  EXPECT_EQ(downloads(), 1u);
}

// The CPU build that ships with the client serves "cpu" while the data folder holds no
// build of its own, without a request; a build in the data folder wins over it, and the
// other classes are installed as ever.
TEST_F(InstallTest, EnsureEngineTakesTheShippedCPUBuildUntilTheDataFolderHasOne) {
  const std::string shipped = tmp.Path("prog/llama/cpu");
  ASSERT_TRUE(base::fs::MkdirAll(shipped));
  // An empty file is enough, since this test compares folders and does not run the program.
  ASSERT_TRUE(base::fs::WriteAtomic(shipped + "/llama-server", "", 0755));
  const auto saved = shippedEngineDir;
  std::string offered = shipped;
  // The hook reads offered by reference, so changing that string later switches the shipped build
  // off and on again.
  shippedEngineDir = [&] { return offered; };
  // A destructor restores the hook even when an ASSERT leaves the test early. Otherwise later
  // tests would call a lambda that refers to a dead local. saved is declared before the guard and
  // so outlives it.
  struct restore {
    const std::function<std::string()>& saved;
    ~restore() { shippedEngineDir = saved; }
  } atEnd{saved};
  publish(1, {{"llamacpp/linux/cpu", {{"version", "b11439"}, {"assets", {assetOf("llama-b11439-bin-ubuntu-x64.tar.gz")}}}},
              {"llamacpp/linux/vulkan", {{"version", "b11439"}, {"assets", {assetOf("llama-b11439-bin-ubuntu-x64.tar.gz")}}}}});

  auto cpu = ensureEngine(base::Background(), fetcher, reg.get(), data, "cpu", nullptr);
  ASSERT_TRUE(cpu) << cpu.error().message();
  EXPECT_EQ(*cpu, shipped);
  EXPECT_EQ(downloads(), 0u);
  auto vulkan = ensureEngine(base::Background(), fetcher, reg.get(), data, "vulkan", nullptr);
  ASSERT_TRUE(vulkan) << vulkan.error().message();
  EXPECT_EQ(*vulkan, data + "/llama/vulkan");
  EXPECT_EQ(downloads(), 1u);

  // A build without a shipped one is installed into the data folder, which then keeps it.
  offered.clear();
  // With an empty answer from the hook, "cpu" takes the same road as the other classes.
  auto installed = ensureEngine(base::Background(), fetcher, reg.get(), data, "cpu", nullptr);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, data + "/llama/cpu");
  // The shipped build is on offer again, but the data folder now has its own.
  offered = shipped;
  auto again = ensureEngine(base::Background(), fetcher, reg.get(), data, "cpu", nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, data + "/llama/cpu");
  // One request for vulkan and one for cpu, though both rows name the same archive: the finished
  // vulkan install had removed its download. The last call adds none.
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(InstallTest, RefusalsBeforeAnyRequestAndARetryFromDownloads) {
  // The good archive is listed before the bad one, so the later failure comes when part of the
  // build has already been unpacked.
  publish(1, {{"llamacpp/linux/cpu",
               {{"version", "b11439"},
                {"assets", {assetOf("llama-b11439-bin-ubuntu-x64.tar.gz"), assetOf("bad.tar.gz")}}}},
              {"vllm/linux/cpu", {{"version", "1.0"}, {"assets", {assetOf("bad.tar.gz")}}}}});
  // The registry names 1.0 for this runtime, so a pin of 2.0 has to be refused rather than met
  // with the other version.
  fit::EngineSpec pinned{.ID = "vllm", .Version = "2.0"};
  auto d = ensureDescribed(base::Background(), fetcher, reg.get(), data, "cpu", nullptr, pinned);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "engine vllm: the registry's build is 1.0 but the description pins 2.0");
  // "sdcpp" is a known runtime without a build here, while "ollama" below is not known at all; the
  // two get different texts.
  auto sd = ensureRuntime(base::Background(), fetcher, reg.get(), data, "sdcpp", nullptr, "cpu");
  ASSERT_FALSE(sd);
  EXPECT_EQ(sd.error().message(), "no sdcpp build for cpu on linux");
  auto unknown = ensureRuntime(base::Background(), fetcher, reg.get(), data, "ollama", nullptr, "cpu");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown runtime \"ollama\"");
  EXPECT_EQ(downloads(), 0u);

  // The second archive is refused while unpacking; both verified downloads stay.
  auto failed = ensureEngine(base::Background(), fetcher, reg.get(), data, "cpu", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "archive entry \"../evil\" is not allowed");
  // The first archive unpacked without error, yet no target folder may appear, because a partial
  // build must not be taken for an installed one.
  EXPECT_FALSE(base::fs::Exists(data + "/llama/cpu"));
  EXPECT_EQ(downloads(), 2u);

  // The second registry drops the bad archive and keeps the good one under the same name and
  // digest, so the download left by the failed attempt still fits.
  publish(2, {{"llamacpp/linux/cpu",
               {{"version", "b11439"}, {"assets", {assetOf("llama-b11439-bin-ubuntu-x64.tar.gz")}}}}});
  auto retry = ensureEngine(base::Background(), fetcher, reg.get(), data, "cpu", nullptr);
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_TRUE(base::fs::Exists(data + "/llama/cpu/bin/llama-server"));
  // Two requests came from the failed attempt, one for each archive; the retry adds none.
  EXPECT_EQ(downloads(), 2u) << "unpacked from downloads";
}

// The built-in GPU rows pin no digest by default: the release's API declares it, and the
// build of two archives installs from the release's redirects.
TEST_F(InstallTest, ABuiltinGPUBuildInstallsAgainstTheReleasesDeclaredDigests) {
  // table refers to the live rows and saved is a copy, so the edits below reach ensureEngine.
  auto& table = builtinLlamaBuilds();
  const auto saved = table;
  const std::string cudart = "cudart-llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz";
  pack(tmp.Path("cudart.tar.gz"), {{"libcudart.so.12", "rt"}});
  const std::string cudartBytes = *base::fs::ReadFile(tmp.Path("cudart.tar.gz"));
  standin::serveGitHubRelease(server, "ggml-org", "llama.cpp", "b11439",
                              {{"llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz", archiveBytes}, {cudart, cudartBytes}});
  fetcher.GitHubAPI = server.url("");
  // key is the row's "<os>/<class>" here and hides the fixture's signing key. Several rows can
  // share one key: both archives of this build stand under "linux/cuda".
  for (auto& [key, a] : table) {
    if (key != "linux/cuda") continue;
    ASSERT_EQ(a.SHA256, "") << "the default build pins no digest";
    // The file name is kept because the release lists its declared digests by that name; only the
    // host in front of it changes.
    const std::string name = a.URL.substr(a.URL.rfind('/') + 1);
    a.URL = server.url("/ggml-org/llama.cpp/releases/download/b11439/" + name);
    // Without mirrors, the loopback server is the only source left in the row.
    a.Mirrors.clear();
    // The row's size must match the small archive served here, not the one it was written for.
    a.Size = int64_t((name == cudart ? cudartBytes : archiveBytes).size());
  }
  auto dir = ensureEngine(base::Background(), fetcher, nullptr, data, "cuda", nullptr);
  // Put back before the ASSERT below, which may leave the test.
  table = saved;
  ASSERT_TRUE(dir) << dir.error().message();
  // Both archives unpack into one folder: the server program loses its "llama-b11439/" prefix, and
  // the library already lies at the top.
  EXPECT_TRUE(base::fs::Exists(data + "/llama/cuda/bin/llama-server"));
  EXPECT_TRUE(base::fs::Exists(data + "/llama/cuda/libcudart.so.12"));
  // One release lookup for each of the two archives.
  EXPECT_EQ(server.count("/repos/ggml-org/llama.cpp/releases/tags/b11439"), 2);
  EXPECT_FALSE(base::fs::Exists(data + "/downloads/" + cudart + ".sha256"));
}

// The reference model pins no digest by default: the hub declares it on its resolve answer.
TEST_F(InstallTest, ReferenceModel) {
  const asset builtin = refModelAsset();
  EXPECT_EQ(builtin.SHA256, "") << "the default build pins no digest";
  const std::string model = *base::fs::ReadFile(TEST_MODEL);
  server.put("ref.gguf", model);
  const std::string resolve = "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";
  // The digest and size are declared on the redirect itself, not on the file it leads to, so they
  // have to be read from the 302 answer.
  server.answer(resolve, "",
                {{"Location", server.url("/file/ref.gguf")}, {"X-Linked-Etag", "\"" + digestOf(model) + "\""},
                 {"X-Linked-Size", std::to_string(model.size())}},
                302);
  refModelAsset() = asset{.URL = server.url(resolve), .SHA256 = "", .Size = int64_t(model.size())};
  auto path = ensureRefModel(base::Background(), fetcher, data, nullptr);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, data + "/ref/qwen2.5-1.5b-instruct-q4_k_m.gguf");
  EXPECT_EQ(*base::fs::ReadFile(*path), model);

  // A hub that no longer declares it (offline, say) leaves the fetched model usable.
  server.answer(resolve, "", {}, 500);
  auto again = ensureRefModel(base::Background(), fetcher, data, nullptr);
  // The row is restored before the result is judged.
  refModelAsset() = builtin;
  EXPECT_TRUE(again) << again.error().message();
}

// What the share road would fetch is told before it starts when nothing can check it: a
// registry build on a plain host and a reference model from one; what is in place is not.
TEST_F(InstallTest, TheShareRoadsRefusalIsToldWithoutAskingAnyone) {
  // Nothing is pinned in these rows either; the refusal depends on whether the source is one that
  // declares digests.
  EXPECT_EQ(shareDownloadRefusal(nullptr, data, "cuda"), "") << "the built-in sources declare their digests";
  EXPECT_EQ(shareDownloadRefusal(nullptr, data, ""), "");

  const asset builtin = refModelAsset();
  // The size of 1 fits the one-byte file "m" placed further down.
  refModelAsset() = asset{.URL = "https://files.example/qwen2.5-1.5b-instruct-q4_k_m.gguf", .Size = 1};
  const std::string place = data + "/ref";
  // The text must give the person all they need: the file, the host that declares nothing, the
  // folder to use and the name of the digest file beside it.
  EXPECT_EQ(shareDownloadRefusal(nullptr, data, ""),
            "还不能共享：qwen2.5-1.5b-instruct-q4_k_m.gguf：这个版本没有记下它的 sha256，files.example也没有给出，没法校验，不下载"
            "。可以把测速模型 qwen2.5-1.5b-instruct-q4_k_m.gguf 放进 " + place +
            "，并在旁边放一个写着它 SHA-256 的 qwen2.5-1.5b-instruct-q4_k_m.gguf.sha256，然后再开始");
  ASSERT_TRUE(base::fs::MkdirAll(place, 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(place + "/qwen2.5-1.5b-instruct-q4_k_m.gguf", "m"));
  ASSERT_TRUE(base::fs::WriteAtomic(place + "/qwen2.5-1.5b-instruct-q4_k_m.gguf.sha256", digestOf("m")));
  EXPECT_EQ(shareDownloadRefusal(nullptr, data, ""), "") << "placed as the text says";
  // With the reference model back to normal, a refusal below can only come from the engine.
  refModelAsset() = builtin;

  // A build table whose engine lies on a plain host, without digests.
  auto& table = builtinLlamaBuilds();
  const auto saved = table;
  for (auto& [key, a] : table) {
    if (key == "linux/vulkan") a = asset{.URL = "https://files.example/llama-vulkan.tar.gz", .Size = 10};
  }
  const std::string target = data + "/llama/vulkan";
  EXPECT_EQ(shareDownloadRefusal(nullptr, data, "vulkan"),
            "还不能共享：llama-vulkan.tar.gz：这个版本没有记下它的 sha256，files.example也没有给出，没法校验，不下载"
            "。可以把 llama.cpp b11439 的 vulkan 版程序解压到 " + target + "，再在里面放一个空文件 .unpacked-b11439，然后再开始");
  // An empty marker is accepted, as the version is carried by the file's name and not by its
  // content.
  ASSERT_TRUE(base::fs::MkdirAll(target, 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(target + "/.unpacked-b11439", ""));
  EXPECT_EQ(shareDownloadRefusal(nullptr, data, "vulkan"), "") << "placed as the text says";
  table = saved;
  EXPECT_EQ(server.requests().size(), 0u) << "nothing was asked";
}

}  // namespace
}  // namespace client
