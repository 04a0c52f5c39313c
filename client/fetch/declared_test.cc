/*
 * Checks how an asset without a digest gets one, with a local file server playing both the release
 * API and a model hub. The fixture points the fetcher's GitHubAPI at that server, so
 * release-shaped addresses lead to digests the test itself set up. Tests go through Settle, GetAny
 * or canSettle and look at the digest or message that comes back, at the files on disk and at how
 * often the server was asked.
 */
#include "client/fetch/declared.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/fetch/fetch.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/github_release.h"
#include "testing/fileserver/test_files.h"

namespace client {
namespace {

using standin::digestOf;

class Declared : public ::testing::Test {
 protected:
  Declared() {
    fetcher = NewFetcher();
    // The server's addresses are plain http, which get refuses unless this is set.
    fetcher.AllowTCP = true;
    fetcher.GitHubAPI = srv.url("");
    // The false leaves bare.bin without a digest in the release, while rt.tar.bz2 has one.
    standin::serveGitHubRelease(srv, "k2-fsa", "sherpa-onnx", "v1", {{"rt.tar.bz2", bytes}, {"bare.bin", bytes, false}});
  }
  asset release(const std::string& name, std::string sha = "") {
    // Size is the length of `bytes` whatever the name, so a test about another size has to
    // overwrite it.
    return asset{.URL = srv.url("/k2-fsa/sherpa-onnx/releases/download/v1/" + name), .SHA256 = std::move(sha),
                 .Size = int64_t(bytes.size())};
  }
  std::string message(const base::Result<void>& r) { return r ? "ok" : r.error().message(); }

  const std::string bytes = "the runtime archive";
  standin::FileServer srv;
  Fetcher fetcher;
  base::fs::TempDir dir;
};

TEST(ReleaseAddress, TakesItsPartsFromTheEnd) {
  const auto a = parseReleaseAddress("https://github.com/ggml-org/llama.cpp/releases/download/b1/x.tar.gz");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.owner + "|" + a.repo + "|" + a.tag + "|" + a.file, "ggml-org|llama.cpp|b1|x.tar.gz");
  // Behind a proxy prefix the whole GitHub address sits in the path, so counting parts from the
  // front would take the wrong owner.
  const auto proxied =
      parseReleaseAddress("https://proxy.example/https://github.com/k2-fsa/sherpa-onnx/releases/download/v1/r.bz2");
  EXPECT_EQ(proxied.owner + "|" + proxied.repo, "k2-fsa|sherpa-onnx");
  EXPECT_FALSE(parseReleaseAddress("https://host/files/r.bz2").ok);
  // The address has the releases/download part but no owner and repo before it.
  EXPECT_FALSE(parseReleaseAddress("https://host/releases/download/v1/r.bz2").ok);
}

// The release's declared digest checks a download that goes through the asset's redirect.
TEST_F(Declared, AReleaseAssetIsCheckedAgainstTheDigestGitHubDeclares) {
  const std::string dest = dir.Path("dl/rt.tar.bz2");
  ASSERT_TRUE(fetcher.GetAny(base::Background(), dest, release("rt.tar.bz2"))) << "";
  EXPECT_EQ(base::fs::ReadFile(dest).value_or(""), bytes);
  EXPECT_EQ(srv.count("/repos/k2-fsa/sherpa-onnx/releases/tags/v1"), 1);

  // Once fetched, the file needs no second answer from the source.
  srv.answer("/repos/k2-fsa/sherpa-onnx/releases/tags/v1", "", {}, 500);
  // GetAny finds the digest kept beside the file and the file still matching it, so it returns
  // before the 500 can matter.
  EXPECT_EQ(message(fetcher.GetAny(base::Background(), dest, release("rt.tar.bz2"))), "ok");
}

TEST_F(Declared, APinnedDigestWinsWithoutAsking) {
  // The pin belongs to other bytes on purpose: a Settle that replaced it with the declared digest
  // would show in the comparison below.
  asset a = release("rt.tar.bz2", digestOf("other bytes"));
  ASSERT_TRUE(fetcher.Settle(base::Background(), a));
  EXPECT_EQ(a.SHA256, digestOf("other bytes"));
  EXPECT_EQ(srv.count("/repos/k2-fsa/sherpa-onnx/releases/tags/v1"), 0);
  // And the download is held to it.
  EXPECT_NE(message(fetcher.GetAny(base::Background(), dir.Path("p/rt.tar.bz2"), a)), "ok");
}

TEST_F(Declared, SourcesThatDeclareNoDigestAreRefusedBeforeAnyByte) {
  struct row {
    std::string what;
    asset a;
    std::string says;
  };
  asset plain{.URL = srv.url("/file/plain.bin"), .SHA256 = "", .Size = 3};
  asset wrongSize = release("rt.tar.bz2");
  // `bytes` is 19 characters long, so an asset of 5 contradicts its source and is refused even
  // though a digest is declared.
  wrongSize.Size = 5;
  const std::vector<row> rows = {
      {"digest null", release("bare.bin"), "bare.bin：这个版本没有记下它的 sha256，"},
      {"asset not listed", release("gone.bin"), "gone.bin：这个版本没有记下它的 sha256，"},
      {"plain host", plain, "plain.bin：这个版本没有记下它的 sha256，"},
      {"other size", wrongSize, "rt.tar.bz2：这台电脑上的程序"},
  };
  for (const row& r : rows) {
    auto got = fetcher.GetAny(base::Background(), dir.Path("r/" + r.what), r.a);
    EXPECT_TRUE(message(got).starts_with(r.says)) << r.what << ": " << message(got);
    EXPECT_FALSE(base::fs::Exists(dir.Path("r/" + r.what))) << r.what;
  }
  EXPECT_EQ(srv.count("/file/release/v1/bare.bin"), 0);
  // canSettle judges the kind of source without asking, so bare.bin passes here although GetAny
  // refused it above.
  EXPECT_TRUE(canSettle({release("bare.bin")}));
  EXPECT_EQ(message(canSettle({plain})).substr(0, 9), "plain.bin");
}

TEST_F(Declared, AHubDeclaresTheDigestOnItsFirstAnswer) {
  const std::string path = "/Qwen/M-GGUF/resolve/main/m.gguf";
  srv.put("m.gguf", bytes);
  // The digest stands on the 302 itself and not on the file it leads to, so it has to be read
  // before the redirect is followed.
  srv.answer(path, "", {{"Location", srv.url("/file/m.gguf")}, {"X-Linked-Etag", "\"" + digestOf(bytes) + "\""},
                        {"X-Linked-Size", std::to_string(bytes.size())}}, 302);
  asset a{.URL = srv.url(path), .SHA256 = "", .Size = int64_t(bytes.size())};
  ASSERT_EQ(message(fetcher.GetAny(base::Background(), dir.Path("m.gguf"), a)), "ok");
  EXPECT_EQ(base::fs::ReadFile(dir.Path("m.gguf")).value_or(""), bytes);

  // A hub that declares nothing on the address but whose mirror does: the mirror settles it.
  asset mirrored{.URL = srv.url("/Qwen/M-GGUF/resolve/main/silent.gguf"), .SHA256 = "", .Size = 0,
                 .Mirrors = {srv.url(path)}};
  ASSERT_TRUE(fetcher.Settle(base::Background(), mirrored));
  EXPECT_EQ(mirrored.SHA256, digestOf(bytes));
}

TEST_F(Declared, ASourceThatDoesNotAnswerIsSaidPlainly) {
  // Relies on nothing listening on port 1 of this computer.
  fetcher.GitHubAPI = "http://127.0.0.1:1";
  asset a = release("rt.tar.bz2");
  auto got = fetcher.Settle(base::Background(), a);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("拿不到 rt.tar.bz2 的 sha256")) << got.error().message();
  EXPECT_NE(got.error().message().find("连不上"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace client
