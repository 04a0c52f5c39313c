/*
 * Runs whole pulls against a local hub and checks what they leave behind: the files, the entries
 * in the pulled list, the progress calls and the requests the hub saw. A test publishes files or
 * steers the hub into a fault, calls `pull`, and compares the result with the bytes it published.
 * The fixture changes process-wide endpoints and library rows and restores them afterwards. The
 * hub's request log runs on through a test, so counts taken after a second pull include the first.
 */
#include "client/pull/pull.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "client/models/pulled.h"
#include "client/pull/endpoints.h"
#include "client/pull/library.h"
#include "client/test_support/hub_rig.h"
#include "download/attempt.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

std::string digestOf(const std::string& bytes) { return base::HexEncode(base::crypto::SHA256(bytes)); }

struct step {
  std::string status;
  int64_t done, total;
};

// A runner on a fresh data folder, one hub stand-in as Hugging Face (both bases), the
// Ollama registry and site, and the generated model published in it.
class PullTest : public ::testing::Test {
 protected:
  PullTest() : hub(testing::StartHub(tmp)) {
    // Both are copies of process-wide tables that tests change. The library test edits the rows in
    // place, so without the copy its shrunk sizes would reach later tests.
    saved = endpointsForPulls();
    savedRows = libraryModels();
    endpointsForPulls().hfBases = {hub.url, hub.url};
    endpointsForPulls().ollamaRegistryBase = hub.url;
    model = base::fs::ReadFile(TEST_MODEL).value_or("");
    runner.Dir = tmp.Path("data");
    // A store path inside `tmp` keeps a real Ollama store on the computer out of the search for
    // reusable files; a match there would turn an expected download into a reuse.
    runner.OllamaDir = tmp.Path("ollama");
    EXPECT_TRUE(base::fs::MkdirAll(runner.Dir, 0700));
    // With one file in the repository, a name without a quantisation resolves to `:q8_0`, which
    // many tests below rely on.
    publish("Owner/Tiny-GGUF", {{"tiny-Q8_0.gguf", model}});
  }
  ~PullTest() override {
    endpointsForPulls() = saved;
    libraryModels() = savedRows;
  }

  // Files made from `bytes` and listed in the repository.
  void publish(const std::string& repo, const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, bytes] : files) {
      const std::string local = tmp.Path("src-" + std::to_string(++made));
      EXPECT_TRUE(base::fs::WriteAtomic(local, bytes, 0644));
      list.push_back({{"path", path}, {"file", local}});
      // Keyed by path alone, so publishing the same path again replaces the entry. Tests use it to
      // overwrite the bytes behind a listing that is already published.
      locals[path] = local;
    }
    testing::Steer(hub, "hf", {{"repo", repo}, {"files", list}});
  }
  // Each call gets its own fetcher with a client that trusts the hub; because the client is set,
  // `Pull` does not make one from the shared endpoints. `steps` may be null when the progress does
  // not matter.
  base::Result<LocalModel> pull(const std::string& name, std::vector<step>* steps = nullptr) {
    Fetcher f = NewFetcher();
    f.Client = std::make_shared<base::http::Client>(testing::TrustingHubs({&hub}));
    return Pull(runner, base::Background(), f, name, [steps](const std::string& s, int64_t d, int64_t t) {
      if (steps) steps->push_back({s, d, t});
    });
  }
  // Counts requests to the addresses a listing or manifest leads to: `/resolve/` for Hugging Face,
  // `/blobs/` for Ollama. The hub redirects these to storage paths that contain neither, so one
  // redirected download counts once, and resuming it counts again.
  size_t downloads() {
    size_t n = 0;
    const nlohmann::json seen = testing::Steer(hub, "requests");
    for (const auto& r : seen["requests"]) {
      const std::string p = r["path"];
      n += p.find("/resolve/") != std::string::npos || p.find("/blobs/") != std::string::npos;
    }
    return n;
  }

  // `tmp` comes first so that the folder outlives the hub, which serves files from it.
  base::fs::TempDir tmp;
  testing::Hub hub;
  LocalRunner runner;
  std::string model;
  int made = 0;
  std::map<std::string, std::string> locals;
  pullEndpoints saved;
  std::map<std::string, libEntry> savedRows;
};

TEST_F(PullTest, AHuggingFacePullReportsRecordsAndLists) {
  testing::Steer(hub, "fault", {{"rate", int64_t(model.size())}});  // about a second, to see progress
  std::vector<step> steps;
  auto got = pull("hf.co/Owner/Tiny-GGUF", &steps);
  ASSERT_TRUE(got) << got.error().message();
  // The name is lowered and gains the quantisation of the chosen file, although the request gave
  // none.
  EXPECT_EQ(got->Name, "hf.co/owner/tiny-gguf:q8_0");
  EXPECT_EQ(got->Source, "pulled");
  EXPECT_EQ(*base::fs::ReadFile(got->File), model);

  std::vector<std::string> words;
  for (const step& s : steps) {
    // Progress repeats one status many times; dropping equal neighbours leaves the sequence of
    // stages.
    if (words.empty() || words.back() != s.status) words.push_back(s.status);
  }
  const std::string short12 = "pulling " + digestOf(model).substr(0, 12);
  EXPECT_EQ(words, (std::vector<std::string>{"pulling manifest", short12, "verifying sha256 digest", "writing manifest",
                                              "success"}));
  std::vector<int64_t> done;
  for (const step& s : steps) {
    if (s.status == short12) {
      EXPECT_EQ(s.total, int64_t(model.size()));
      done.push_back(s.done);
    }
  }
  ASSERT_GE(done.size(), 2u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_LT(done.front(), done.back()) << "completed grows";

  const auto entries = loadPulled(runner.Dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Owned);
  EXPECT_EQ(entries[0].SHA256, digestOf(model));
  EXPECT_EQ(entries[0].From, "hf.co/Owner/Tiny-GGUF/tiny-Q8_0.gguf");
  EXPECT_TRUE(runner.Lookup("HF.CO/owner/tiny-gguf:q8_0"));
}

// Every built-in row pins no digest: each pulls by its name from the repository and file
// it names, checked against the digest the hub declares. The rows' sizes are shrunk to
// the files published here.
TEST_F(PullTest, EveryLibraryRowPullsCheckedAgainstTheHubsDigest) {
  ASSERT_EQ(libraryModels().size(), 25u);
  std::map<std::string, std::string> want;  // name → the main file's digest
  // `row` is a reference into the shared table, so the new sizes are what the pulls below read.
  for (auto& [name, row] : libraryModels()) {
    EXPECT_EQ(row.SHA256, "") << name;
    // Adding the name gives each row its own digest, so a pull cannot be mistaken for that of
    // another row.
    const std::string bytes = model + name;
    std::vector<std::pair<std::string, std::string>> files = {{row.File, bytes}};
    row.Size = int64_t(bytes.size());
    if (row.MMProj) {
      // The projector is held through a pointer to const, so it is copied, changed and put back as
      // a new object.
      libEntry proj = *row.MMProj;
      const std::string projBytes = "projector of " + name;
      proj.Size = int64_t(projBytes.size());
      files.emplace_back(proj.File, projBytes);
      row.MMProj = std::make_shared<const libEntry>(proj);
    }
    publish(row.Repo, files);
    want[name] = digestOf(bytes);
  }
  for (const auto& [name, digest] : want) {
    auto got = pull(name);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(got->Name, name);
    const pulledEntry e = loadPulled(runner.Dir).back();
    EXPECT_EQ(e.SHA256, digest) << name;
    EXPECT_EQ(*base::fs::ReadFile(e.File), model + name);
    if (libraryModels().at(name).MMProj) {
      EXPECT_EQ(*base::fs::ReadFile(e.MMProj), "projector of " + name);
    }
  }
  EXPECT_EQ(loadPulled(runner.Dir).size(), 25u);

  // The hub serves other bytes than the digest it declares: the download is refused and
  // nothing of it stays.
  std::string changed = model + "qwen3:8b";
  // One flipped bit keeps the length as listed, so the size cannot give the change away and only
  // the digest can.
  changed[changed.size() / 2] ^= 1;
  ASSERT_TRUE(base::fs::WriteAtomic(locals[libraryModels().at("qwen3:8b").File], changed, 0644));
  // With the finished file gone the pull has to download again; left in place, it would be found
  // complete and the changed bytes not fetched.
  ASSERT_TRUE(base::fs::Remove(pulledFile(runner.Dir, "qwen3:8b", ".gguf")));
  auto bad = pull("qwen3:8b");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("和它的校验值（sha256）对不上，不是要的文件"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(base::fs::Exists(pulledFile(runner.Dir, "qwen3:8b", ".gguf") + ".part"));
}

TEST_F(PullTest, FromTheOllamaRegistryAndSplitSets) {
  testing::Steer(hub, "ollama", {{"repo", "library/tiny"},
                                 {"tag", "1b"},
                                 {"layers", {{{"mediaType", "application/vnd.ollama.image.model"}, {"file", TEST_MODEL}}}}});
  auto ol = pull("ollama.com/library/tiny:1b");
  ASSERT_TRUE(ol) << ol.error().message();
  EXPECT_EQ(*base::fs::ReadFile(ol->File), model);
  EXPECT_EQ(ol->Name, "ollama.com/library/tiny:1b");
  // `LastRange` gives `(no request)` for a path that was not asked for, so this only demands that
  // the storage was reached.
  EXPECT_NE(testing::LastRange(hub, "/ollama/sha256:" + digestOf(model)), "(no request)")
      << "the registry hands the blob to its storage, as it does";

  publish("Owner/Split-GGUF", {{"m-Q4_K_M-00001-of-00003.gguf", model},
                               {"m-Q4_K_M-00002-of-00003.gguf", "second part"},
                               {"m-Q4_K_M-00003-of-00003.gguf", "third"}});
  auto split = pull("hf.co/Owner/Split-GGUF");
  ASSERT_TRUE(split) << split.error().message();
  const pulledEntry e = loadPulled(runner.Dir).back();
  ASSERT_EQ(e.Parts.size(), 3u);
  EXPECT_TRUE(e.Parts[0].ends_with("-00001-of-00003.gguf"));
  EXPECT_TRUE(e.Parts[2].ends_with("-00003-of-00003.gguf"));
  EXPECT_EQ(e.File, e.Parts[0]);
  // 11 and 5 are the lengths of `second part` and `third`: the recorded size covers the whole set,
  // not just part 1.
  EXPECT_EQ(e.Size, int64_t(model.size() + 11 + 5));
  EXPECT_EQ(*base::fs::ReadFile(e.Parts[1]), "second part");
}

TEST_F(PullTest, ResumesAfterACutAndRefusesAChangedFile) {
  // The connection breaks once, after six tenths of the file: for 1000 bytes that would be 600.
  // With `times` at 1 the second pull runs through.
  testing::Steer(hub, "fault", {{"cutAfter", int64_t(model.size() * 6 / 10)}, {"times", 1}});
  auto cut = pull("hf.co/Owner/Tiny-GGUF");
  ASSERT_FALSE(cut);
  const std::string part = pulledFile(runner.Dir, "hf.co/owner/tiny-gguf:q8_0", ".gguf") + ".part";
  ASSERT_TRUE(base::fs::Exists(part));
  // The length is read from disk because the resumed request must start exactly where the partial
  // file ends, whatever the hub had sent by then. With 600 bytes kept, the range is `bytes=600-`.
  const int64_t kept = int64_t(base::fs::ReadFile(part)->size());
  EXPECT_GT(kept, 0);
  EXPECT_TRUE(loadPulled(runner.Dir).empty());
  ASSERT_TRUE(pull("hf.co/Owner/Tiny-GGUF"));
  // The hub is asked again and hands the resumed download on to its storage, range and all.
  const std::string range = "bytes=" + std::to_string(kept) + "-";
  EXPECT_EQ(testing::LastRange(hub, "/Owner/Tiny-GGUF/resolve/main/tiny-Q8_0.gguf"), range);
  EXPECT_EQ(testing::LastRange(hub, "/repos/Owner/Tiny-GGUF/" + digestOf(model)), range);

  // The host serves other bytes than the listing's digest names.
  publish("Owner/Changed-GGUF", {{"c-Q4_K_M.gguf", model}});
  std::string changed = model;
  changed[changed.size() / 2] ^= 1;
  // The listing took its digest from the published bytes, so the file has to be overwritten after
  // `publish`; done before, listing and content would agree.
  ASSERT_TRUE(base::fs::WriteAtomic(locals["c-Q4_K_M.gguf"], changed, 0644));
  auto bad = pull("hf.co/Owner/Changed-GGUF");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("和它的校验值（sha256）对不上，不是要的文件"), std::string::npos) << bad.error().message();
  const std::string target = pulledFile(runner.Dir, "hf.co/owner/changed-gguf:q4_k_m", ".gguf");
  EXPECT_FALSE(base::fs::Exists(target));
  EXPECT_FALSE(base::fs::Exists(target + ".part"));
}

// The hub as it answers a repository that was renamed and whose long listing comes in
// pages, one that is busy, and one that is gated.
TEST_F(PullTest, RenamedPagedBusyAndGatedRepositories) {
  endpointsForPulls().hfBases = {hub.url};  // one base, whose answer is the one that counts
  // This replaces the fixture's listing. The two models differ by one byte at the end, so the
  // content shows which file was fetched. With one file to a page, the Q8_0 file comes third.
  publish("Owner/Tiny-GGUF", {{"README.md", "text"}, {"tiny-Q4_K_M.gguf", model + "4"}, {"tiny-Q8_0.gguf", model}});
  testing::Steer(hub, "rename", {{"from", "Old/Tiny-GGUF"}, {"to", "Owner/Tiny-GGUF"}});
  testing::Steer(hub, "fault", {{"page", 1}});
  std::vector<step> steps;
  auto moved = pull("hf.co/Old/Tiny-GGUF:Q8_0", &steps);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*base::fs::ReadFile(moved->File), model) << "the wanted file is on the listing's third page";
  EXPECT_EQ(moved->Name, "hf.co/old/tiny-gguf:q8_0") << "the name it was asked by";
  EXPECT_EQ(loadPulled(runner.Dir).back().From, "hf.co/Owner/Tiny-GGUF/tiny-Q8_0.gguf");
  auto said = [&](const std::string& line) {
    return std::any_of(steps.begin(), steps.end(), [&](const step& s) { return s.status == line; });
  };
  EXPECT_TRUE(said("仓库已经改名为 Owner/Tiny-GGUF（原来叫 Old/Tiny-GGUF）"));
  EXPECT_NE(testing::LastRange(hub, "/Owner/Tiny-GGUF/resolve/main/tiny-Q8_0.gguf"), "(no request)")
      << "the files come from the new name";

  // `page` goes back to 0, so this pull meets the wait without the paging.
  testing::Steer(hub, "fault", {{"page", 0}, {"retryAfter", 1}});
  steps.clear();
  auto busy = pull("hf.co/Owner/Tiny-GGUF:Q4_K_M", &steps);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_TRUE(said("Hugging Face 让我们等 1 秒再问，正在等"));

  // The hub answers for this repository with 401, and the message has to speak of asking for
  // access, not of an unknown model.
  testing::Steer(hub, "hf", {{"repo", "Owner/Gated-GGUF"}, {"gated", 401}, {"files", nlohmann::json::array()}});
  auto gated = pull("hf.co/Owner/Gated-GGUF");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message(), "Owner/Gated-GGUF：这个仓库需要在 Hugging Face 上申请访问");
}

// The hub answers the file's download itself with a 429 that asks for a second: the pull
// says so, waits and asks the same base again, and goes to the other base only when the
// hub still asks after the wait, which the person then reads. Both bases answer alike, so
// whichever the listing put first is the one asked first.
TEST_F(PullTest, ARateLimitedDownloadWaitsAndAsksTheSameBaseAgain) {
  // The fixture gives both bases one address, where a switch between them could not be seen, so a
  // second hub takes the other place.
  testing::Hub mirror = testing::StartHub(tmp);
  endpointsForPulls().hfBases = {hub.url, mirror.url};
  const std::string src = locals["tiny-Q8_0.gguf"];
  testing::Steer(mirror, "hf", {{"repo", "Owner/Tiny-GGUF"}, {"files", {{{"path", "tiny-Q8_0.gguf"}, {"file", src}}}}});
  const std::string file = "/Owner/Tiny-GGUF/resolve/main/tiny-Q8_0.gguf";
  // The file's downloads each base has had so far.
  auto gets = [&] {
    std::vector<int> n;
    for (const testing::Hub* h : {&hub, &mirror}) {
      const nlohmann::json seen = testing::Steer(*h, "requests");
      n.push_back(int(std::count_if(seen["requests"].begin(), seen["requests"].end(),
                                    [&](const nlohmann::json& r) { return r["method"] == "GET" && r["path"] == file; })));
    }
    // Sorted, because which base is asked first is not fixed: {0, 2} means one base got both
    // requests, whichever it was.
    std::sort(n.begin(), n.end());
    return n;
  };
  auto pullBoth = [&](const std::string& name, std::vector<step>& steps) {
    // The fixture's `pull` trusts one hub only; here the client has to trust both.
    Fetcher f = NewFetcher();
    f.Client = std::make_shared<base::http::Client>(testing::TrustingHubs({&hub, &mirror}));
    return Pull(runner, base::Background(), f, name,
                [&](const std::string& s, int64_t d, int64_t t) { steps.push_back({s, d, t}); });
  };
  // The stand-in is a program on this computer, and named so: the real hub is "Hugging Face".
  const std::string waiting = "让我们等 1 秒再下载，正在等";
  auto isWait = [&](const step& s) { return s.status.find(waiting) != std::string::npos; };

  // `files` moves the 429 from the listing to the file's download.
  for (const testing::Hub* h : {&hub, &mirror}) testing::Steer(*h, "fault", {{"retryAfter", 1}, {"files", true}});
  std::vector<step> steps;
  auto got = pullBoth("hf.co/Owner/Tiny-GGUF", steps);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*base::fs::ReadFile(got->File), model);
  EXPECT_EQ(gets(), (std::vector<int>{0, 2})) << "one base, asked again after the wait; the other not at all";
  auto at = std::find_if(steps.begin(), steps.end(), isWait);
  ASSERT_NE(at, steps.end()) << "the pull's progress shows the wait";
  // The wait line carries the file's size as its total, not 0, because the notice callback in
  // `Pull` passes the asset's size along.
  EXPECT_EQ(at->total, int64_t(model.size()));

  ASSERT_TRUE(base::fs::Remove(got->File));  // pulled again below, from the hosts
  // Two 429 answers from each base outlast the single wait that each is given. Both bases are
  // asked twice more, so the counts grow from {0, 2} to {2, 4}, and two waits are reported.
  for (const testing::Hub* h : {&hub, &mirror}) testing::Steer(*h, "fault", {{"retryAfter", 1}, {"limited", 2}, {"files", true}});
  steps.clear();
  auto limited = pullBoth("hf.co/Owner/Tiny-GGUF:Q8_0", steps);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(download::ErrStillLimited));
  EXPECT_NE(limited.error().message().find("要我们等一会儿再下载 "), std::string::npos) << limited.error().message();
  EXPECT_NE(limited.error().message().find("（429 Too Many Requests），等过一次还是这样；过几分钟再试"), std::string::npos)
      << limited.error().message();
  EXPECT_EQ(gets(), (std::vector<int>{2, 4})) << "each base twice: once, and once more after the wait";
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), isWait), 2);
}

// The hub hands an LFS file to its storage; the pull follows that far and no further.
TEST_F(PullTest, ARedirectOffHttpsOrPastTheLimitIsRefused) {
  // The two counts sit on either side of the limit: `kHubRedirects` extra hops are refused, and
  // one fewer gets through, which leaves one redirect for the hop to the storage.
  struct {
    nlohmann::json redirect;
    std::string refusal;  // empty: the pull succeeds
  } cases[] = {
      {{{"scheme", "http"}, {"via", 0}}, "要把请求转到不加密的 http 地址，为了安全没有跟过去"},
      {{{"scheme", ""}, {"via", kHubRedirects}}, "把请求转了太多次地址，没有拿到回答"},
      {{{"scheme", ""}, {"via", kHubRedirects - 1}}, ""},
  };
  // The successful case has to run last: the refused ones check that the storage was not asked and
  // that nothing is recorded, and both checks look at everything since the fixture started.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect.dump());
    testing::Steer(hub, "redirect", c.redirect);
    auto got = pull("hf.co/Owner/Tiny-GGUF");
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*base::fs::ReadFile(got->File), model);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.refusal), std::string::npos) << got.error().message();
    EXPECT_EQ(testing::LastRange(hub, "/repos/Owner/Tiny-GGUF/" + digestOf(model)), "(no request)") << "the storage was never asked";
    EXPECT_TRUE(loadPulled(runner.Dir).empty());
  }
}

// The storage claims 64 MB for the file, or its body never ends: the partial file never
// grows past the listed size, nothing of such a host is kept, and the person reads why.
TEST_F(PullTest, AStorageHostThatSendsMoreThanTheFileIsRefused) {
  const std::string dest = pulledFile(runner.Dir, "hf.co/owner/tiny-gguf:q8_0", ".gguf"), part = dest + ".part";
  const int64_t size = int64_t(model.size());
  const std::string words = fmt::format("发来的数据比 {} 应有的 {} 字节还多，不是要的文件，已经停止下载",
                                        dest.substr(dest.rfind('/') + 1), size);
  // Each fault names both keys, so the second run switches off what the first set. 64 << 20 is
  // 67108864 bytes.
  const nlohmann::json faults[] = {{{"lie", int64_t(64) << 20}, {"endless", false}}, {{"lie", 0}, {"endless", true}}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.dump());
    testing::Steer(hub, "fault", fault);
    int64_t most = 0;
    std::vector<step> steps;
    auto got = pull("hf.co/Owner/Tiny-GGUF", &steps);
    for (const step& s : steps) most = std::max(most, s.done);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(words), std::string::npos) << got.error().message();
    EXPECT_TRUE(got.error().is(download::ErrTooLong));
    EXPECT_LE(most, size) << "progress never passed the file's size";
    EXPECT_EQ(download::FileSize(part), 0) << "the host's bytes are not kept for a resume";
    EXPECT_TRUE(loadPulled(runner.Dir).empty());
  }
  // The faults stay until steered away. The same name then pulls, which shows that the refused
  // bytes do not hinder a new download.
  testing::Steer(hub, "fault", {{"lie", 0}, {"endless", false}});
  auto honest = pull("hf.co/Owner/Tiny-GGUF");
  ASSERT_TRUE(honest) << honest.error().message();
  EXPECT_EQ(*base::fs::ReadFile(honest->File), model);
}

TEST_F(PullTest, ASecondPullOfOneNameWaitsOnce) {
  // Slow enough that the second pull meets a lock that is still held.
  testing::Steer(hub, "fault", {{"rate", int64_t(model.size())}});  // about a second
  std::vector<step> first, second;
  std::thread a([&] { EXPECT_TRUE(pull("hf.co/Owner/Tiny-GGUF", &first)); });
  // The second starts once the first holds the lock.
  const std::string lock = pulledFile(runner.Dir, "hf.co/owner/tiny-gguf:q8_0", ".lock");
  while (!base::fs::Exists(lock)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto b = pull("hf.co/Owner/Tiny-GGUF", &second);
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole process.
  a.join();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const step& s) { return s.status == "另一个下载正在进行，等它完成"; }), 1);
  EXPECT_EQ(downloads(), 1u) << "the second found the file complete";
  EXPECT_EQ(loadPulled(runner.Dir).size(), 1u);
}

TEST_F(PullTest, AModelInOllamasStoreIsRecordedNotDownloaded) {
  const std::string hex = digestOf(model);
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("ollama/blobs"), 0755));
  // Ollama names a blob file with a dash, `sha256-`, while the manifest below writes the same
  // digest with a colon. The blob and the manifest together make up a model in the store.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("ollama/blobs/sha256-" + hex), model, 0644));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("ollama/manifests/registry.ollama.ai/library/tiny"), 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(
      tmp.Path("ollama/manifests/registry.ollama.ai/library/tiny/latest"),
      nlohmann::json{{"layers", {{{"mediaType", "application/vnd.ollama.image.model"}, {"digest", "sha256:" + hex}}}}}.dump(),
      0644));
  auto got = pull("hf.co/Owner/Tiny-GGUF");
  ASSERT_TRUE(got) << got.error().message();
  const pulledEntry e = loadPulled(runner.Dir).back();
  EXPECT_FALSE(e.Owned);
  EXPECT_EQ(e.File, tmp.Path("ollama/blobs/sha256-" + hex));
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(PullTest, ARefusedEngineInstallRecordsNothingAndKeepsTheFiles) {
  // The stub reports one status line and then fails, so the test sees both passed on: the line as
  // a progress step, the error behind the prefix that `Pull` adds.
  runner.Install = [](const base::Context&, const std::function<void(const std::string&)>& status) -> base::Result<void> {
    status("下载 GPU 引擎（1/1）");
    return base::Error("no llama.cpp build for this computer");
  };
  std::vector<step> steps;
  auto got = pull("hf.co/Owner/Tiny-GGUF", &steps);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "模型已下载，但本机引擎装不上：no llama.cpp build for this computer");
  EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const step& s) { return s.status == "下载 GPU 引擎（1/1）"; }));
  EXPECT_TRUE(loadPulled(runner.Dir).empty());
  EXPECT_TRUE(base::fs::Exists(pulledFile(runner.Dir, "hf.co/owner/tiny-gguf:q8_0", ".gguf")));
  // Without the stub the second pull gets past the engine step. The model file was left complete,
  // so the count over both pulls stays at one.
  runner.Install = nullptr;
  ASSERT_TRUE(pull("hf.co/Owner/Tiny-GGUF"));
  EXPECT_EQ(downloads(), 1u) << "the complete file was checked, not fetched again";
}

TEST_F(PullTest, NamesThatShareAFileNameGetTheirOwnFiles) {
  publish("a-b/c", {{"x-Q4_K_M.gguf", model}});
  // The contents must differ: `filesFor` does not treat an entry with the same digest as a
  // collision, and both names would then share one path.
  publish("a/b-c", {{"x-Q4_K_M.gguf", model + "other"}});
  // The order matters. `hf.co/a-b/c` comes first and finds its paths free, so it keeps the plain
  // name; the second finds them in use and gets part of its name's digest in its file names.
  auto first = pull("hf.co/a-b/c");
  auto second = pull("hf.co/a/b-c");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->File, second->File);
  EXPECT_EQ(*base::fs::ReadFile(first->File), model) << "the first model's file is untouched";
  EXPECT_EQ(first->File, pulledFile(runner.Dir, "hf.co/a-b/c:q4_k_m", ".gguf")) << "no collision, the plain name";
}

}  // namespace
}  // namespace client
