/*
 * Runs PullBundle against two local hubs and checks what lands on disk, what the hubs were asked,
 * and which progress and errors come back. A test publishes files, which yields matching bundle
 * rows, may steer the hubs into faults, then pulls and reads their request logs. The fixture swaps
 * the process-wide endpoints and free-space query and puts them back at the end. Logs and progress
 * calls build up within a test, so several checks compare counts before and after.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "client/bundles/bundles.h"
#include "client/pull/endpoints.h"
#include "client/test_support/hub_rig.h"

namespace client {
namespace {

constexpr int64_t kGB = 1073741824;

struct progressCall {
  std::string name;
  int64_t done, total;
};

// Hugging Face and its mirror as two hub stand-ins, the bundle folder in a temporary folder
// and the free-space query under the test's control.
class PullBundleTest : public ::testing::Test {
 protected:
  // `tmp` is declared before the hubs because both are built from it. `savedFree` takes its copy
  // while the members are initialised, before this body replaces the query.
  PullBundleTest() : hf(testing::StartHub(tmp)), mirror(testing::StartHub(tmp)) {
    saved = endpointsForPulls();
    endpointsForPulls().hfBases = {hf.url, mirror.url};
    fetcher = NewFetcher();
    fetcher.Client = std::make_shared<base::http::Client>(testing::TrustingHubs({&hf, &mirror}));
    http = std::make_unique<base::http::Client>(testing::TrustingHubs({&hf, &mirror}));
    // Reads the `free` member at each call, so a test changes the answer by assigning it; the
    // initial -1 means unknown and switches the space check off.
    diskFreeAt() = [this](const std::string&) { return free; };
  }
  ~PullBundleTest() override {
    endpointsForPulls() = saved;
    diskFreeAt() = savedFree;
  }

  // A file with `bytes` published under `path` of `repo` on the given hubs, as a bundle row.
  bundleFile publish(const std::string& repo, const std::string& path, const std::string& kind,
                     const std::string& bytes, std::vector<testing::Hub*> on = {}) {
    if (on.empty()) on = {&hf, &mirror};
    // `made` keeps the source files apart. After publish returns it is the number of the latest
    // one, which a test uses to overwrite that file.
    const std::string local = tmp.Path("src-" + std::to_string(++made));
    EXPECT_TRUE(base::fs::WriteAtomic(local, bytes, 0644));
    listed[repo].push_back({{"path", path}, {"file", local}});
    // Sends all files of the repository so far, not only the new one, so those published earlier
    // stay in the listing.
    for (testing::Hub* h : on) testing::Steer(*h, "hf", {{"repo", repo}, {"files", listed[repo]}});
    return {.Repo = repo, .File = path, .Kind = kind, .SHA256 = base::HexEncode(base::crypto::SHA256(bytes)),
            .Size = int64_t(bytes.size())};
  }
  // Appends to `calls` without clearing it, so a test that judges a second pull's reports has to
  // clear it first.
  base::Result<void> pull(const std::vector<bundleFile>& files) {
    return PullBundle(base::Background(), *http, fetcher, root, files,
                      [this](const std::string& n, int64_t d, int64_t t) { calls.push_back({n, d, t}); });
  }
  // The paths the hub was asked for, in order.
  static std::vector<std::string> asked(const testing::Hub& h) {
    std::vector<std::string> out;
    const nlohmann::json seen = testing::Steer(h, "requests");
    for (const auto& r : seen["requests"]) out.push_back(r["path"]);
    return out;
  }
  // The files fetched: GETs of resolve addresses (a HEAD only asks for the digest).
  static std::vector<std::string> downloads(const testing::Hub& h) {
    std::vector<std::string> out;
    const nlohmann::json seen = testing::Steer(h, "requests");
    for (const auto& r : seen["requests"]) {
      const std::string p = r["path"];
      if (r["method"] == "GET" && p.find("/resolve/") != std::string::npos) out.push_back(p);
    }
    return out;
  }
  // What both hubs were asked so far: the files, and the listings. A listing asks both bases
  // at once and drops the slower; that request may reach its hub any time later, so a pull
  // leaves one or two listings of a repository behind, never more.
  size_t fetched() const { return downloads(hf).size() + downloads(mirror).size(); }
  size_t listingsAsked() const {
    size_t n = 0;
    for (const testing::Hub* h : {&hf, &mirror}) {
      for (const std::string& p : asked(*h)) n += p.starts_with("/api/models/");
    }
    return n;
  }

  base::fs::TempDir tmp;
  testing::Hub hf, mirror;
  std::string root = tmp.Path("comfy-models");
  Fetcher fetcher;
  std::unique_ptr<base::http::Client> http;
  int64_t free = -1;
  std::vector<progressCall> calls;
  int made = 0;
  std::map<std::string, nlohmann::json> listed;
  pullEndpoints saved;
  std::function<int64_t(const std::string&)> savedFree = diskFreeAt();
};

// Three files of 3000, 2000 and 1000 bytes, the second already there: the other two are fetched in
// list order, with one listing for the repository.
TEST_F(PullBundleTest, DownloadsWhatIsMissingAndSkipsWhatIsThere) {
  // Only Hugging Face lists the repository, so its base answers and is asked first.
  const bundleFile a = publish("Owner/Pics", "unet-Q8_0.gguf", "diffusion_models", std::string(3000, 'a'), {&hf});
  const bundleFile b = publish("Owner/Pics", "vae/pics_vae.safetensors", "vae", std::string(2000, 'b'), {&hf});
  const bundleFile c = publish("Owner/Pics", "text-Q4_K_M.gguf", "text_encoders", std::string(1000, 'c'), {&hf});
  // Present by its size alone: the content is not hashed here.
  ASSERT_TRUE(base::fs::MkdirAll(root + "/models/vae"));
  // Filled with 'x' instead of the published 'b', so the read below shows that the file was left
  // alone.
  ASSERT_TRUE(base::fs::WriteAtomic(bundleDest(root, b), std::string(2000, 'x'), 0644));

  auto r = pull({a, b, c});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*base::fs::ReadFile(root + "/models/diffusion_models/unet-Q8_0.gguf"), std::string(3000, 'a'));
  EXPECT_EQ(*base::fs::ReadFile(root + "/models/text_encoders/text-Q4_K_M.gguf"), std::string(1000, 'c'));
  EXPECT_EQ(*base::fs::ReadFile(bundleDest(root, b)), std::string(2000, 'x'));

  EXPECT_EQ(downloads(hf), (std::vector<std::string>{"/Owner/Pics/resolve/main/unet-Q8_0.gguf",
                                                     "/Owner/Pics/resolve/main/text-Q4_K_M.gguf"}));
  EXPECT_EQ(downloads(mirror), std::vector<std::string>{});
  int listings = 0;
  for (const std::string& p : asked(hf)) listings += p == "/api/models/Owner/Pics/tree/main";
  EXPECT_EQ(listings, 1) << "one listing per repository and call";

  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().name, "unet-Q8_0.gguf");
  // 2000 bytes were there before the first download; the second one starts at 2000 + 3000 = 5000.
  EXPECT_EQ(calls.front().done, 2000);
  for (const progressCall& p : calls) EXPECT_EQ(p.total, 6000);
  const auto second = std::find_if(calls.begin(), calls.end(), [](auto& p) { return p.name == "text-Q4_K_M.gguf"; });
  ASSERT_NE(second, calls.end());
  EXPECT_EQ(second->done, 5000);

  // Everything on disk now: nothing asked, nothing reported.
  calls.clear();
  // Counts are compared instead of expecting zero, because the logs still hold the first pull.
  const size_t before = fetched();
  ASSERT_TRUE(pull({a, b, c}));
  EXPECT_EQ(fetched(), before);
  EXPECT_LE(listingsAsked(), 2u) << "no listing for the second call";
  EXPECT_TRUE(calls.empty());
}

// The first hub does not know the repository, so the mirror's listing wins and moves the mirror to
// the front, although it stands second in hfBases.
TEST_F(PullBundleTest, TheBaseWhoseListingAnsweredComesFirst) {
  const bundleFile m = publish("Owner/OnlyMirror", "m-Q4_K.gguf", "diffusion_models", "mirror bytes", {&mirror});
  ASSERT_TRUE(pull({m}));
  EXPECT_EQ(downloads(hf), std::vector<std::string>{});
  EXPECT_EQ(downloads(mirror), std::vector<std::string>{"/Owner/OnlyMirror/resolve/main/m-Q4_K.gguf"});
}

// The row carries its own digest, so the pull can go on without a listing. As no base has
// answered, both are tried in hfBases order.
TEST_F(PullBundleTest, ListingFailingOnBothBasesStillTriesBoth) {
  const bundleFile gone{.Repo = "Owner/Gone", .File = "g-Q4_K.gguf", .Kind = "vae", .SHA256 = std::string(64, 'a'),
                        .Size = 10};
  // One hub answers 503 and the other was never told of the repository, so the error shows which
  // of the two failed last.
  testing::Steer(hf, "fault", {{"status", 503}});
  auto r = pull({gone});
  ASSERT_FALSE(r);
  EXPECT_EQ(downloads(hf), std::vector<std::string>{"/Owner/Gone/resolve/main/g-Q4_K.gguf"});
  EXPECT_EQ(downloads(mirror), std::vector<std::string>{"/Owner/Gone/resolve/main/g-Q4_K.gguf"});
  // The mirror was last: its 404 is the error.
  EXPECT_TRUE(r.error().message().starts_with("g-Q4_K.gguf：download: 404")) << r.error().message();
}

// The pull needs the missing bytes plus 1 GB. 10 GB to fetch therefore fails with 10.5 GB free and
// passes with 11.5 GB. A 5 GB file with a 2 GB part needs 3 + 1 = 4 GB, so exactly 4 GB passes and
// one byte less does not. An answer of -1 passes, while 0 is refused.
TEST_F(PullBundleTest, FreeSpaceIsCheckedBeforeAnyRequest) {
  const std::string part = root + "/models/diffusion_models/big.gguf.part";
  struct row {
    int64_t size, partSize, free;
    std::string want;  // empty: the check lets the download go on
  };
  for (const row& r : std::vector<row>{
           {10 * kGB, 0, 10 * kGB + kGB / 2, "磁盘空间不够：还要下载 10.0 GB，这里只剩 10.5 GB"},
           {10 * kGB, 0, 11 * kGB + kGB / 2, ""},
           {10 * kGB, 0, -1, ""},
           {10 * kGB, 0, 0, "磁盘空间不够：还要下载 10.0 GB，这里只剩 0 KB"},
           {5 * kGB, 2 * kGB, 4 * kGB - 1, "磁盘空间不够：还要下载 3.0 GB，这里只剩 4.0 GB"},
           {5 * kGB, 2 * kGB, 4 * kGB, ""},
       }) {
    (void)base::fs::Remove(part);
    if (r.partSize > 0) {
      ASSERT_TRUE(base::fs::MkdirAll(root + "/models/diffusion_models"));
      ASSERT_TRUE(base::fs::WriteAtomic(part, "", 0644));
      ASSERT_EQ(::truncate(part.c_str(), r.partSize), 0);  // sparse: no real space taken
    }
    free = r.free;
    const size_t before = asked(hf).size();
    auto got = pull({{.Repo = "Owner/Big", .File = "big.gguf", .Kind = "diffusion_models",
                      .SHA256 = std::string(64, 'b'), .Size = r.size}});
    ASSERT_FALSE(got);  // the hubs do not have it
    // Rows that pass the check still fail later; an error led by the file's name shows that the
    // pull got beyond the space check.
    if (r.want.empty()) {
      EXPECT_TRUE(got.error().message().starts_with("big.gguf：")) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), r.want);
      EXPECT_EQ(asked(hf).size(), before);
    }
  }
  (void)base::fs::Remove(part);
}

// Covers bytes that differ from the declared digest, a pinned digest the hub contradicts, a file
// with no digest anywhere, and unusable names. Only the first is found out by downloading; the
// others are refused beforehand.
TEST_F(PullBundleTest, WhatCannotBeVerifiedIsNeverFetched) {
  const bundleFile good = publish("Owner/Pics", "ok-Q8_0.gguf", "loras", "fine");
  bundleFile changed = publish("Owner/Pics", "changed-Q8_0.gguf", "loras", "these bytes");
  changed.SHA256.clear();  // taken from the hub, which serves other bytes than it declares
  // Overwrites the source of `changed`, the latest published, after the hubs were told of it. Both
  // texts have 11 bytes, so the size agrees and only the digest can tell.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("src-" + std::to_string(made)), "those bytes", 0644));
  auto bad = pull({good, changed});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("changed-Q8_0.gguf：从")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("下载的 changed-Q8_0.gguf 和它的校验值（sha256）对不上，不是要的文件"), std::string::npos)
      << bad.error().message();
  EXPECT_FALSE(base::fs::Exists(root + "/models/loras/changed-Q8_0.gguf"));
  EXPECT_TRUE(base::fs::Exists(root + "/models/loras/ok-Q8_0.gguf")) << "files before it stay";

  // Refusals come before any file of the bundle is fetched.
  const size_t fetchedBefore = fetched();
  // `more` is good and stands first in both lists below, so an unchanged fetch count shows that
  // all digests are settled before a download starts.
  const bundleFile more = publish("Owner/Pics", "more-Q8_0.gguf", "loras", "more");
  bundleFile wrong = publish("Owner/Pics", "wrong-Q8_0.gguf", "loras", "these bytes");
  wrong.SHA256 = std::string(64, '0');
  auto contradicted = pull({more, wrong});
  ASSERT_FALSE(contradicted);
  EXPECT_EQ(contradicted.error().message(),
            "wrong-Q8_0.gguf：Hugging Face 给出的 sha256（" +
                base::HexEncode(base::crypto::SHA256("these bytes")).substr(0, 12) +
                "…）和这个版本记下的（000000000000…）不一样，不下载");
  bundleFile undigested = publish("Owner/Pics", "raw.safetensors", "vae", "raw");
  // Takes the digest out of the hubs' listing; with the row's own cleared as well, there is
  // nothing to check the file against.
  listed["Owner/Pics"].back()["lfs"] = false;
  for (testing::Hub* h : {&hf, &mirror}) testing::Steer(*h, "hf", {{"repo", "Owner/Pics"}, {"files", listed["Owner/Pics"]}});
  undigested.SHA256.clear();
  auto none = pull({more, undigested});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "raw.safetensors 没有给出 sha256，没法校验，不下载");
  EXPECT_EQ(fetched(), fetchedBefore);
  EXPECT_FALSE(base::fs::Exists(bundleDest(root, more)));

  const size_t before = fetched();
  // The base names are "..", ".", empty, one with a backslash and one with a NUL. The length 8 is
  // passed because a plain literal would end at the NUL.
  for (const std::string& name : std::vector<std::string>{"a/..", ".", "", "a\\b.gguf", std::string("x\0y.gguf", 8)}) {
    bundleFile odd = good;
    odd.File = name;
    auto r = pull({odd});
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find("不能当文件名"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(fetched(), before);
}

// The built-in bundle pins no digest: every file of it comes from the repository and path
// it names, checked against the digest the hub declares. Sizes are shrunk to the files
// published here.
TEST_F(PullBundleTest, TheBuiltInBundlePullsCheckedAgainstTheHubsDigests) {
  // Memory of 0 picks the tier whose MinRAM is 0, plus the files that all tiers share.
  auto builtIn = resolveBundle("minimax-h3", 0);
  ASSERT_TRUE(builtIn);
  std::vector<bundleFile> files;
  for (const bundleFile& f : builtIn->files) {
    EXPECT_EQ(f.SHA256, "") << f.File;
    bundleFile small = publish(f.Repo, f.File, f.Kind, "bytes of " + f.File);
    small.SHA256.clear();
    files.push_back(small);
  }
  auto r = pull(files);
  ASSERT_TRUE(r) << r.error().message();
  for (const bundleFile& f : files) EXPECT_EQ(*base::fs::ReadFile(bundleDest(root, f)), "bytes of " + f.File);
  // Summed over both hubs, because either may win the listing and serve a file.
  EXPECT_EQ(downloads(hf).size() + downloads(mirror).size(), files.size()) << "each file once";
}

// Both hubs cut transfers after 50000 of the 200000 bytes, as either may come first. The pull
// fails but keeps what arrived, and the next one asks only for the rest.
TEST_F(PullBundleTest, AnInterruptedDownloadLeavesItsPartForTheNextCall) {
  const std::string bytes(200000, 'p');
  const bundleFile f = publish("Owner/Pics", "cut-Q4_K.gguf", "diffusion_models", bytes);
  for (testing::Hub* h : {&hf, &mirror}) testing::Steer(*h, "fault", {{"cutAfter", 50000}, {"times", 4}});
  auto cut = pull({f});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("cut-Q4_K.gguf：")) << cut.error().message();
  const std::string part = bundleDest(root, f) + ".part";
  ASSERT_TRUE(base::fs::Exists(part));
  EXPECT_GT(base::fs::ReadFile(part)->size(), 0u);

  for (testing::Hub* h : {&hf, &mirror}) testing::Steer(*h, "fault", {{"cutAfter", -1}, {"times", 0}});
  ASSERT_TRUE(pull({f}));
  EXPECT_EQ(*base::fs::ReadFile(bundleDest(root, f)), bytes);
  const std::string path = "/Owner/Pics/resolve/main/cut-Q4_K.gguf";
  // Two cut attempts of 50000 bytes each leave 100000, where the range begins; so the second
  // attempt had continued the part of the first.
  EXPECT_TRUE(testing::LastRange(hf, path) == "bytes=100000-" || testing::LastRange(mirror, path) == "bytes=100000-")
      << "the next call goes on from the part of both cut attempts";
}

}  // namespace
}  // namespace client
