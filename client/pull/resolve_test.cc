/*
 * Runs resolvePull against local hubs, covering library rows, Hugging Face references and names it
 * refuses. The endpoints and the library table are shared state reached by reference, so the
 * fixture saves both, edits them in place and restores them afterwards. Tests steer a hub to
 * publish files, rename a repository or answer with a fault, then check the plan or the error
 * text, and in places the hub's request log. Steering has to come before the resolve it should
 * affect.
 */
#include "client/pull/library.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "client/pull/endpoints.h"
#include "client/test_support/hub_rig.h"
#include "testing/standin/free_port.h"

namespace client {
namespace {

// As long as a SHA-256 in hex, yet not the digest of a fixture file, so a plan that carries it
// took it from the row's pin.
const std::string kDigest(64, 'c');

// Two hub stand-ins as Hugging Face and its mirror, and fixture rows in the library.
class Resolve : public ::testing::Test {
 protected:
  Resolve()
      : main(testing::StartHub(tmp)),
        mirror(testing::StartHub(tmp)),
        http(std::make_unique<base::http::Client>(testing::TrustingHubs({&main, &mirror}))) {
    // Copies, taken before the edits below; the destructor writes them back so that later tests in
    // the process start from the same values.
    savedEndpoints = endpointsForPulls();
    savedRows = libraryModels();
    endpointsForPulls().hfBases = {main.url, mirror.url};
    libraryModels()["qwen3:8b"] = {.Repo = "Qwen/Qwen3-8B-GGUF", .File = "Qwen3-8B-Q4_K_M.gguf", .SHA256 = kDigest,
                                   .Size = 5027783488};
    // Model and projector name the same repository, which lets resolvePull reuse the model's
    // listing for the projector.
    libraryModels()["qwen2.5vl:3b"] = {
        .Repo = "ggml-org/Qwen2.5-VL-3B-Instruct-GGUF", .File = "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
        .SHA256 = kDigest, .Size = 1929901056,
        .MMProj = std::make_shared<const libEntry>(libEntry{.Repo = "ggml-org/Qwen2.5-VL-3B-Instruct-GGUF",
                                                            .File = "mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf",
                                                            .SHA256 = kDigest, .Size = 844757728})};
    // Each file holds its own name: one byte, with a digest that differs from file to file. Hence
    // the sizes of 1 that tests expect.
    for (const char* f : {"a", "b", "c", "d", "p"}) EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path(f), f, 0644));
  }
  ~Resolve() override {
    endpointsForPulls() = savedEndpoints;
    libraryModels() = savedRows;
  }
  // Each pair is a path in the repository and the file in tmp that supplies its bytes.
  void list(const testing::Hub& h, const std::string& repo, const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json fs = nlohmann::json::array();
    for (const auto& [path, local] : files) fs.push_back({{"path", path}, {"file", tmp.Path(local)}});
    testing::Steer(h, "hf", {{"repo", repo}, {"files", fs}});
  }
  base::Result<pullPlan> resolve(const std::string& name) { return resolvePull(base::Background(), *http, name); }

  // Members are built in this order: both hubs start from tmp, and the client is made to trust
  // both hubs. Below them, tmp would be used before it exists.
  base::fs::TempDir tmp;
  testing::Hub main, mirror;
  // Held by pointer so that a test which starts a new hub can swap in a client that trusts it.
  std::unique_ptr<base::http::Client> http;
  pullEndpoints savedEndpoints;
  std::map<std::string, libEntry> savedRows;
};

// With no listing, hfBaseOrder gets an empty base and the plan keeps the configured order, a and
// then b; the pinned digest is used as it stands.
TEST_F(Resolve, LibraryNamesNeverFailOnTheNetwork) {
  const std::string a = "https://127.0.0.1:" + std::to_string(standin::FreePort());
  const std::string b = "https://127.0.0.1:" + std::to_string(standin::FreePort());
  endpointsForPulls().hfBases = {a, b};
  // The key is trimmed and lowered before the lookup, and the plan's Name is that key, not the
  // text as typed.
  auto offline = resolve(" QWEN3:8B ");
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(offline->Name, "qwen3:8b");
  EXPECT_EQ(offline->From, "hf.co/Qwen/Qwen3-8B-GGUF/Qwen3-8B-Q4_K_M.gguf");
  EXPECT_EQ(offline->Main.URL, a + "/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf");
  EXPECT_EQ(offline->Main.Mirrors, std::vector<std::string>{b + "/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf"});
  EXPECT_EQ(offline->Main.SHA256, kDigest);
  EXPECT_EQ(offline->Main.Size, 5027783488);
  EXPECT_FALSE(offline->MMProj);

  endpointsForPulls().hfBases = {main.url, mirror.url};
  // The listing holds neither of the row's files, yet the row resolves because both digests are
  // pinned. What the listing does decide is the order: the base that answered comes first.
  list(mirror, "ggml-org/Qwen2.5-VL-3B-Instruct-GGUF", {{"x.gguf", "a"}});
  auto vision = resolve("qwen2.5vl:3b");
  ASSERT_TRUE(vision) << vision.error().message();
  EXPECT_TRUE(vision->Main.URL.starts_with(mirror.url)) << "only the mirror answered";
  ASSERT_EQ(vision->Main.Mirrors.size(), 1u);
  EXPECT_TRUE(vision->Main.Mirrors[0].starts_with(main.url));
  ASSERT_TRUE(vision->MMProj);
  EXPECT_EQ(vision->MMProj->URL,
            mirror.url + "/ggml-org/Qwen2.5-VL-3B-Instruct-GGUF/resolve/main/mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf");
  // Only Hugging Face references fill Parts; a library row names a single model file.
  EXPECT_TRUE(vision->Parts.empty());

}

// A row that pins no digest takes the one the hub declares, from its listing or, when the
// listing does not answer for the file, from the X-Linked-Etag of a HEAD of its address; a
// pinned digest always wins, and the hub must not contradict it.
TEST_F(Resolve, LibraryRowsAreCheckedAgainstTheDigestTheHubDeclares) {
  const std::string repo = "Qwen/Qwen3-8B-GGUF", file = "Qwen3-8B-Q4_K_M.gguf";
  // The digest the hub declares for fixture file a; it begins with ca978112ca1b, as quoted in the
  // refusal for a differing pin.
  const std::string declared = base::HexEncode(base::crypto::SHA256("a"));
  struct row {
    std::string what;
    std::string pinned;
    // Equals the length of the one-byte fixture file; the row that sets 2 provokes the size
    // refusal.
    int64_t size = 1;
    bool lfs = true;            // false: the hub keeps the file in git and declares no digest
    bool listed = true;         // false: the repository is there without the file
    int listing = 0;            // the status every listing answers with (0: a listing)
    bool reachable = true;
    std::string want;           // the digest taken, or the refusal
    bool unknown = true;        // the refusal is about the name: a second try cannot help
    bool headed = false;        // the address was asked with HEAD
    std::string askAs{};        // the row's name for the repository, which moved from it
    int gated = 0;              // the repository is gated with this status
  };
  for (const row& r : std::vector<row>{
           {.what = "from the listing", .want = declared},
           {.what = "listing rate-limited", .listing = 429, .want = declared, .headed = true},
           {.what = "file missing from the listing", .listed = false,
            .want = "Qwen/Qwen3-8B-GGUF 里没有 Qwen3-8B-Q4_K_M.gguf", .headed = true},
           {.what = "kept in git", .lfs = false, .want = "Qwen3-8B-Q4_K_M.gguf 没有给出 sha256，没法校验，不下载"},
           {.what = "kept in git, listing rate-limited", .lfs = false, .listing = 429,
            .want = "Qwen3-8B-Q4_K_M.gguf 没有给出 sha256，没法校验，不下载", .headed = true},
           {.what = "no hub answers", .reachable = false,
            .want = "拿不到 Qwen3-8B-Q4_K_M.gguf 的 sha256（Hugging Face 和镜像都没回答），没法校验，不下载：", .unknown = false},
           {.what = "pinned and the same", .pinned = declared, .want = declared},
           {.what = "pinned in capitals", .pinned = "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB",
            .want = declared},
           {.what = "pinned and another", .pinned = kDigest,
            .want = "Qwen3-8B-Q4_K_M.gguf：Hugging Face 给出的 sha256（ca978112ca1b…）和这个版本记下的（cccccccccccc…）不一样，不下载"},
           {.what = "pinned, the hub declares none", .pinned = kDigest, .lfs = false, .want = kDigest},
           {.what = "pinned, no hub answers", .pinned = kDigest, .reachable = false, .want = kDigest},
           {.what = "renamed, listing down: the HEAD follows the hub's 307 and stops at the 302", .listing = 503,
            .want = declared, .headed = true, .askAs = "Old/Qwen3-8B-GGUF"},
           {.what = "renamed, listed under the new name", .want = declared, .askAs = "Old/Qwen3-8B-GGUF"},
           {.what = "gated", .want = "Qwen/Qwen3-8B-GGUF：这个仓库需要在 Hugging Face 上申请访问", .headed = true, .gated = 401},
           {.what = "gated for this account", .want = "Qwen/Qwen3-8B-GGUF：这个仓库需要在 Hugging Face 上申请访问",
            .headed = true, .gated = 403},
           {.what = "another size", .size = 2,
            .want = "Qwen3-8B-Q4_K_M.gguf：Hugging Face 给出的大小（1 字节）和这个版本记下的（2 字节）不一样，不下载"},
       }) {
    main = testing::StartHub(tmp);  // fresh: no file, no fault, no requests
    // One hub under both addresses, so a fault or a gate set on it meets the second base as well
    // as the first.
    endpointsForPulls().hfBases = {main.url, main.url};
    // The client is built for given hubs, so the new one needs a new client.
    http = std::make_unique<base::http::Client>(testing::TrustingHubs({&main}));
    if (!r.reachable) endpointsForPulls().hfBases = {"https://127.0.0.1:" + std::to_string(standin::FreePort())};
    // The entry is replaced whole, so no pin or size carries over from the fixture or the previous
    // row.
    libraryModels()["qwen3:8b"] = {.Repo = r.askAs.empty() ? repo : r.askAs, .File = file, .SHA256 = r.pinned, .Size = r.size};
    // For an unlisted file the repository still answers, but offers other.gguf in place of the
    // path the row wants.
    nlohmann::json published = {{"repo", repo}, {"files", {{{"path", r.listed ? file : "other.gguf"}, {"file", tmp.Path("a")}, {"lfs", r.lfs}}}}};
    if (r.gated != 0) published["gated"] = r.gated;
    testing::Steer(main, "hf", published);
    if (!r.askAs.empty()) testing::Steer(main, "rename", {{"from", r.askAs}, {"to", repo}});
    if (r.listing != 0) testing::Steer(main, "fault", {{"listing", r.listing}});

    auto got = resolve("qwen3:8b");
    // The length tells the two outcomes apart: 64 characters are a digest to be taken, and none of
    // the refusal texts in the table is 64 bytes long.
    if (r.want.size() == 64) {
      ASSERT_TRUE(got) << r.what << ": " << got.error().message();
      EXPECT_EQ(got->Main.SHA256, r.want) << r.what;
      EXPECT_EQ(got->Main.Size, r.size) << r.what;
      // The new name is known only from a listing. With the listing down, resolvePull keeps the
      // row's own repository in the URL, so the address is not checked then.
      if (!r.askAs.empty() && r.listing == 0) {
        EXPECT_EQ(got->Main.URL, main.url + "/" + repo + "/resolve/main/" + file) << r.what << ": its new name";
      }
    } else {
      ASSERT_FALSE(got) << r.what;
      // Compared as a prefix, since the refusal for unreachable hubs ends in a colon and goes on
      // with a cause.
      EXPECT_TRUE(got.error().message().starts_with(r.want)) << r.what << ": " << got.error().message();
      EXPECT_EQ(got.error().is(ErrUnknownModel), r.unknown) << r.what;
    }
    bool headed = false;
    // The log shows whether the fallback to HEAD was used; rows settled by a listing or by a pin
    // must not cause one.
    const nlohmann::json seen = testing::Steer(main, "requests");
    for (const auto& q : seen["requests"]) headed = headed || q["method"] == "HEAD";
    EXPECT_EQ(headed, r.headed) << r.what;
  }
}

// Neither file is pinned and their contents differ, so a projector given the model's digest by
// mistake would show here.
TEST_F(Resolve, AProjectorTakesItsOwnDeclaredDigest) {
  const std::string repo = "ggml-org/Qwen2.5-VL-3B-Instruct-GGUF";
  libraryModels()["qwen2.5vl:3b"] = {
      .Repo = repo, .File = "m.gguf", .Size = 1,
      .MMProj = std::make_shared<const libEntry>(libEntry{.Repo = repo, .File = "mmproj.gguf", .Size = 1})};
  list(main, repo, {{"m.gguf", "a"}, {"mmproj.gguf", "p"}});
  auto got = resolve("qwen2.5vl:3b");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Main.SHA256, base::HexEncode(base::crypto::SHA256("a")));
  ASSERT_TRUE(got->MMProj);
  EXPECT_EQ(got->MMProj->SHA256, base::HexEncode(base::crypto::SHA256("p")));

  // The main file is checked before the projector and its error would return first, so a message
  // naming mmproj.gguf also shows that the model file passed.
  testing::Steer(main, "hf", {{"repo", repo}, {"files", {{{"path", "mmproj.gguf"}, {"file", tmp.Path("p")}, {"lfs", false}}}}});
  EXPECT_EQ(resolve("qwen2.5vl:3b").error().message(), "mmproj.gguf 没有给出 sha256，没法校验，不下载");
}

TEST_F(Resolve, HuggingFaceReferences) {
  // The parts are published out of order, second before first, to show that the plan does not
  // depend on the listing's order.
  list(main, "Owner/Repo-GGUF",
       {{"Model-Q4_K_M.gguf", "a"}, {"Model-Q8_0-00002-of-00003.gguf", "b"}, {"Model-Q8_0-00001-of-00003.gguf", "c"},
        {"Model-Q8_0-00003-of-00003.gguf", "d"}, {"mmproj-F16.gguf", "p"}});
  auto plain = resolve("hf.co/Owner/Repo-GGUF");
  ASSERT_TRUE(plain) << plain.error().message();
  // Without a tag the label comes from the chosen file's name, and the whole Name is lowered; From
  // and the URLs keep the repository's capitals.
  EXPECT_EQ(plain->Name, "hf.co/owner/repo-gguf:q4_k_m");
  EXPECT_EQ(plain->From, "hf.co/Owner/Repo-GGUF/Model-Q4_K_M.gguf");
  EXPECT_EQ(plain->Main.URL, main.url + "/Owner/Repo-GGUF/resolve/main/Model-Q4_K_M.gguf");
  EXPECT_EQ(plain->Main.Size, 1);
  ASSERT_TRUE(plain->MMProj);
  EXPECT_EQ(plain->MMProj->URL, main.url + "/Owner/Repo-GGUF/resolve/main/mmproj-F16.gguf");

  // The long host is accepted but Name is written with the short one. Of the three files the first
  // becomes Main and the other two Parts, so Parts[1] is number 3.
  auto split = resolve("huggingface.co/Owner/Repo-GGUF:q8_0");
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->Name, "hf.co/owner/repo-gguf:q8_0");
  EXPECT_TRUE(split->Main.URL.ends_with("-00001-of-00003.gguf"));
  ASSERT_EQ(split->Parts.size(), 2u);
  EXPECT_TRUE(split->Parts[1].URL.ends_with("-00003-of-00003.gguf"));

  // The projector's F16 is not offered among the quantizations, as it is no model file.
  EXPECT_EQ(resolve("hf.co/Owner/Repo-GGUF:q2_k").error().message(), "Owner/Repo-GGUF：没有 Q2_K 的文件；有：Q4_K_M、Q8_0");
  // Unlike a pinned library row, a reference has no digest or file name of its own, so a failed
  // listing ends the pull.
  testing::Steer(main, "fault", {{"status", 503}});
  EXPECT_TRUE(resolve("hf.co/Owner/Repo-GGUF").error().message().starts_with("拿不到 Owner/Repo-GGUF 的文件列表"));
}

TEST_F(Resolve, UnrecognisedNamesListTheLibrary) {
  // Drops the fixture's rows so that the message lists the table as it was before the test.
  libraryModels() = savedRows;
  ASSERT_EQ(libraryModels().size(), 25u);
  // The host pattern is case-sensitive, so capitals are refused; the Ollama name lacks its tag.
  // The message quotes the name untrimmed, spaces included.
  for (const char* name : {" HF.CO/Owner/Repo ", "ollama.com/library/qwen3", "nothing"}) {
    auto got = resolve(name);
    ASSERT_FALSE(got) << name;
    const std::string msg = got.error().message();
    // Names come in the map's byte order, which puts gemma3:12b and gemma3:27b before gemma3:4b.
    EXPECT_TRUE(msg.starts_with("不认识的模型名 \"" + std::string(name) + "\"：可以用 deepseek-r1:8b、gemma3:12b、gemma3:27b、gemma3:4b、"))
        << msg;
    EXPECT_NE(msg.find("qwen3:32b、qwen3:4b、qwen3:8b，Hugging Face 上任何 GGUF 仓库：hf.co/<作者>/<仓库>[:<量化>]，或 Ollama 的模型：ollama.com/<作者或 library>/<名字>:<标签>"),
              std::string::npos)
        << msg;
  }
  EXPECT_TRUE(testing::Steer(main, "requests")["requests"].empty()) << "nothing was asked of the hosts";
}

}  // namespace
}  // namespace client
