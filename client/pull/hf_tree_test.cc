#include "client/pull/hf_tree.h"

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "client/pull/endpoints.h"
#include "client/pull/pull_plan.h"
#include "client/test_support/hub_rig.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

// Passes for a SHA-256 in hex: 64 characters, the length hfFilesFrom asks of an oid.
std::string hex(char c) { return std::string(64, c); }

// Size and digest are the same for each file, so only the path can decide what pickGGUF chooses.
std::vector<hfFile> listing(const std::vector<std::string>& paths) {
  std::vector<hfFile> out;
  for (const std::string& p : paths) out.push_back({.Path = p, .Size = 1, .SHA256 = hex('a')});
  return out;
}

// Keeps the order of `files`, so comparing the result also checks the part order of a split set.
std::vector<std::string> paths(const ggufChoice& c) {
  std::vector<std::string> out;
  for (const hfFile& f : c.files) out.push_back(f.Path);
  return out;
}

// The leftmost match in the base name counts: BF16 is not cut down to F16, and the folder in
// q4_k_m/Model-Q8_0.gguf has no say. Matching ignores case, and the label comes back in upper
// case.
TEST(QuantOf, LabelsOfFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"foo.Q4_K_L.gguf", "Q4_K_L"},         {"MODEL-q4_k_xl.gguf", "Q4_K_XL"},
      {"model-IQ4_NL.gguf", "IQ4_NL"},       {"gpt-oss-20b-MXFP4.gguf", "MXFP4"},
      {"nomic-embed-text-v1.5.f16.gguf", "F16"}, {"sub/Model-Q6_K.gguf", "Q6_K"},
      {"q4_k_m/Model-Q8_0.gguf", "Q8_0"},   {"x.gguf", "latest"},
      {"Model-BF16.gguf", "BF16"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(quantOf(name), want) << name;
}

// Two split sets fail at different checks. With parts 1 and 3 of 3, the group holds 2 files
// against a total of 3, so splitSet finds no complete group. With parts 1, 2 and 4 of 3, the count
// is right, but after sorting the third file reads 00004 where 00003 is due. The labels in an
// error come from a std::set, hence F16 before Q8_0 although the listing has them the other way
// round.
TEST(PickGGUF, ChoosesOneModelAndItsProjector) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string quant;
    std::vector<std::string> want;
    // BF16 counts as an f16 projector too, since the lower-cased path is searched for "f16"; the
    // tie then goes to byte order, B before F.
    std::string projector = "";
    // Empty means the choice must succeed. When it is set, `want` and `projector` are not looked
    // at.
    std::string err = "";
  } cases[] = {
      {"default label with projector",
       {"Model-Q4_K_M.gguf", "Model-Q8_0.gguf", "mmproj-model-f16.gguf", "README.md"}, "", {"Model-Q4_K_M.gguf"},
       "mmproj-model-f16.gguf"},
      {"the only file, whatever its label", {"Model-Q8_0.gguf"}, "", {"Model-Q8_0.gguf"}},
      {"asked for a label not on offer", {"Model-Q8_0.gguf", "Model-F16.gguf"}, "q5_k_m", {}, "", "没有 Q5_K_M 的文件；有：F16、Q8_0"},
      {"no label at all", {"x.gguf"}, "", {"x.gguf"}},
      {"no label, one asked for", {"x.gguf"}, "q4_k_m", {}, "", "没有 Q4_K_M 的文件；有：latest"},
      {"the shorter path wins", {"sub/Model-Q4_K_M.gguf", "Model-Q4_K_M.gguf"}, "", {"Model-Q4_K_M.gguf"}},
      {"a single file beats a split set",
       {"M-Q4_K_M-00001-of-00002.gguf", "M-Q4_K_M-00002-of-00002.gguf", "M-Q4_K_M.gguf"}, "", {"M-Q4_K_M.gguf"}},
      {"a split set in part order",
       {"M-Q8_0-00003-of-00003.gguf", "M-Q8_0-00001-of-00003.gguf", "M-Q8_0-00002-of-00003.gguf"}, "Q8_0",
       {"M-Q8_0-00001-of-00003.gguf", "M-Q8_0-00002-of-00003.gguf", "M-Q8_0-00003-of-00003.gguf"}},
      {"a part missing", {"M-Q8_0-00001-of-00003.gguf", "M-Q8_0-00003-of-00003.gguf"}, "q8_0", {}, "",
       "Q8_0：分片不全（M-Q8_0-00001-of-00003.gguf 等）"},
      {"numbers not consecutive",
       {"M-Q8_0-00001-of-00003.gguf", "M-Q8_0-00002-of-00003.gguf", "M-Q8_0-00004-of-00003.gguf"}, "q8_0", {}, "",
       "Q8_0：分片编号不连续（M-Q8_0-00004-of-00003.gguf）"},
      {"no GGUF", {"README.md", "mmproj-f16.gguf"}, "", {}, "", "仓库里没有 GGUF 文件"},
      {"f16 projectors first", {"M-Q4_K_M.gguf", "mmproj-F32.gguf", "mmproj-F16.gguf"}, "", {"M-Q4_K_M.gguf"},
       "mmproj-F16.gguf"},
      {"byte order among f16 projectors", {"M-Q4_K_M.gguf", "mmproj-F16.gguf", "mmproj-BF16.gguf"}, "",
       {"M-Q4_K_M.gguf"}, "mmproj-BF16.gguf"},
      {"a lone F32 projector", {"M-Q4_K_M.gguf", "mmproj-F32.gguf"}, "", {"M-Q4_K_M.gguf"}, "mmproj-F32.gguf"},
  };
  for (const Case& c : cases) {
    auto got = pickGGUF(listing(c.files), c.quant);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(paths(*got), c.want) << c.name;
    // An absent projector compares as "", the default of the case's `projector`, so a case that
    // names none also checks that none was chosen.
    EXPECT_EQ(got->projector ? got->projector->Path : "", c.projector) << c.name;
  }

  // Only files with a digest can be chosen; a projector without one is left out.
  std::vector<hfFile> noDigest = listing({"Model-Q4_K_M.gguf", "mmproj-f16.gguf"});
  // Index 1 is the projector, which is optional, so the choice still succeeds without it. Index 0,
  // cleared further down, is the model itself, and there the whole choice fails.
  noDigest[1].SHA256.clear();
  auto dropped = pickGGUF(noDigest, "");
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->projector);
  noDigest[0].SHA256.clear();
  EXPECT_EQ(pickGGUF(noDigest, "").error().message(), "Model-Q4_K_M.gguf 没有给出 sha256，没法校验，不下载");
}

TEST(HFFilesFrom, EntriesWithMembersOfTheWrongTypeAreLeftOut) {
  // The upper-case digest shows that hfFilesFrom lowers what it stores; the other is already in
  // lower case.
  const std::string a(64, 'A'), b(64, 'b');
  const std::string body = R"([{"type":"file","path":"a.gguf","size":5,"lfs":{"oid":")" + a + R"(","size":9}},
    {"type":1,"path":"b"}, {"type":"file","path":"c","size":"5"}, {"type":"file","path":"d","size":1e300},
    {"type":"file","path":"e","size":2,"lfs":{"oid":7}}, {"type":"file","path":"f","lfs":{"oid":")" + b + R"(","size":1.5}},
    {"type":"file","path":"g","size":18446744073709551615}, {"type":"directory","path":"sub"}, "x", 3,
    {"type":"file","path":"h"}])";
  auto files = hfFilesFrom(body);
  ASSERT_TRUE(files) << files.error().message();
  // Left are a.gguf, e and h. Size "5" is text, 1e300 and 1.5 are not whole numbers, and
  // 18446744073709551615 is past int64, so c, d, f and g go. In e the bad oid only costs the
  // digest: the size inside lfs is read only after a valid oid, so the entry keeps its own 2. h
  // has no size, which reads as 0.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Path, "a.gguf");
  EXPECT_EQ((*files)[0].SHA256, std::string(64, 'a'));
  EXPECT_EQ((*files)[0].Size, 9) << "the size inside lfs";
  EXPECT_EQ((*files)[1].Path, "e");
  EXPECT_EQ((*files)[1].SHA256, "") << "an oid that is not text is no digest";
  EXPECT_EQ((*files)[1].Size, 2);
  EXPECT_EQ((*files)[2].Path, "h");
  EXPECT_EQ((*files)[2].Size, 0);
  // A body that is no array fails as a whole, unlike a bad entry within one.
  EXPECT_EQ(hfFilesFrom(R"({"path":"x"})").error().message(), "unreadable file list: not a JSON array");
}

class HFListing : public ::testing::Test {
 protected:
  HFListing() : main(testing::StartHub(tmp)), mirror(testing::StartHub(tmp)), http(testing::TrustingHubs({&main, &mirror})) {
    // The copy has to come before the bases are replaced: the endpoints are shared by the whole
    // process, and the destructor puts this copy back for the tests that follow.
    saved = endpointsForPulls();
    endpointsForPulls().hfBases = {main.url, mirror.url};
    EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path("m.gguf"), "GGUF model bytes", 0644));
    EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path("readme"), "text", 0644));
  }
  ~HFListing() override { endpointsForPulls() = saved; }
  // Offers one model file with a digest, and a README with lfs turned off, whose entry therefore
  // carries none.
  void publish(const testing::Hub& h) {
    testing::Steer(h, "hf", {{"repo", "Owner/Repo-GGUF"},
                             {"files", {{{"path", "sub/Model-Q4_K_M.gguf"}, {"file", tmp.Path("m.gguf")}},
                                        {{"path", "README.md"}, {"file", tmp.Path("readme")}, {"lfs", false}}}}});
  }

  // The order of these members matters: the hubs are started with `tmp` and `http` is built from
  // the hubs, and members are initialised in the order they are declared.
  base::fs::TempDir tmp;
  testing::Hub main, mirror;
  base::http::Client http;
  pullEndpoints saved;
};

// The refusal from the main host must not end the race: hfTree goes through the results as they
// arrive until one holds a listing or both have failed.
TEST_F(HFListing, TheFirstBaseThatListsWins) {
  publish(mirror);
  auto got = hfTree(base::Background(), http, "Owner/Repo-GGUF");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->base, mirror.url) << "the main host has no such repository";
  ASSERT_EQ(got->files.size(), 2u) << "folders are left out";
  EXPECT_EQ(got->files[0].Path, "sub/Model-Q4_K_M.gguf");
  // 16 is the length of "GGUF model bytes", the content the fixture wrote.
  EXPECT_EQ(got->files[0].Size, 16) << "the size inside lfs";
  EXPECT_EQ(got->files[0].SHA256.size(), 64u);
  EXPECT_EQ(got->files[1].SHA256, "") << "no lfs, no digest";
  EXPECT_EQ(got->files[1].Size, 4);
}

// The hub's listing as it answers large, renamed and busy repositories: pages linked
// with rel="next", a 307 with a relative Location from the old name, a 429 that asks for a
// wait. Only the main host has the repository, so its answer is the one that counts.
TEST_F(HFListing, PagedRenamedAndRateLimitedListingsAreReadWhole) {
  struct Case {
    std::string what;
    // Null, as in the plain rename case, steers no fault.
    nlohmann::json fault;  // steered on the main host
    std::string asked = "Owner/Repo-GGUF";
    // The lines hfTree must pass to `notice`, in order and with no others; empty when it should
    // stay silent.
    std::vector<std::string> notices{};
  } cases[] = {
      {"pages of one entry", {{"page", 1}}},
      {"renamed", {}, "Old/Repo-GGUF", {"仓库已经改名为 Owner/Repo-GGUF（原来叫 Old/Repo-GGUF）"}},
      {"renamed and paged", {{"page", 2}}, "Old/Repo-GGUF", {"仓库已经改名为 Owner/Repo-GGUF（原来叫 Old/Repo-GGUF）"}},
      {"a 429 asking for a second", {{"retryAfter", 1}}, "Owner/Repo-GGUF", {"Hugging Face 让我们等 1 秒再问，正在等"}},
  };
  for (const Case& c : cases) {
    // A new hub for each case keeps one case's fault out of the next. The client and the bases are
    // then built again, because the fixture's were made from the hub this one replaces.
    main = testing::StartHub(tmp);
    base::http::Client trusting(testing::TrustingHubs({&main, &mirror}));
    endpointsForPulls().hfBases = {main.url, mirror.url};
    publish(main);
    testing::Steer(main, "rename", {{"from", "Old/Repo-GGUF"}, {"to", "Owner/Repo-GGUF"}});
    if (!c.fault.is_null()) testing::Steer(main, "fault", c.fault);
    // Filled from hfTree's own threads as well, one line at a time under its lock. It can be read
    // without a lock afterwards, since hfTree joins those threads before it returns.
    std::vector<std::string> heard;
    auto got = hfTree(base::Background(), trusting, c.asked, [&](const std::string& s) { heard.push_back(s); });
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->base, main.url) << c.what;
    // For an old name this comes from the address that answered, not from the name asked for.
    EXPECT_EQ(got->repo, "Owner/Repo-GGUF") << c.what;
    ASSERT_EQ(got->files.size(), 2u) << c.what;
    EXPECT_EQ(got->files[0].Path, "sub/Model-Q4_K_M.gguf") << c.what;
    EXPECT_EQ(got->files[1].Path, "README.md") << c.what;
    // A rename is told once even when the listing has several pages, because hfTree reports it
    // after the race and not page by page.
    EXPECT_EQ(heard, c.notices) << c.what;
  }
}

// Refusals whose reason the hub names reach the person in those words, whatever the
// other base answered.
TEST_F(HFListing, GatedAndStillLimitedRepositoriesSaySo) {
  // A gated repository answers 401 here, the status that otherwise reads as "no such repository".
  // hfTreeFrom looks for a named refusal before it looks at the status, and hfTree returns that
  // refusal ahead of the mirror's plain answer.
  testing::Steer(main, "hf", {{"repo", "Owner/Repo-GGUF"}, {"gated", 401}, {"files", nlohmann::json::array()}});
  auto gated = hfTree(base::Background(), http, "Owner/Repo-GGUF");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message(), "Owner/Repo-GGUF：这个仓库需要在 Hugging Face 上申请访问");
  EXPECT_TRUE(gated.error().is(ErrUnknownModel));

  publish(mirror);
  testing::Steer(mirror, "fault", {{"retryAfter", 1}, {"limited", 2}});
  // The main hub is still gated, and hfTree returns the first named refusal to arrive. With the
  // mirror as the only base, the 429 is the one that can be reported.
  endpointsForPulls().hfBases = {mirror.url};
  std::vector<std::string> heard;
  auto limited = hfTree(base::Background(), http, "Owner/Repo-GGUF", [&](const std::string& s) { heard.push_back(s); });
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(),
            "Owner/Repo-GGUF：Hugging Face 要我们等一会儿再问（429 Too Many Requests），等过一次还是这样；过几分钟再试");
  EXPECT_EQ(heard, std::vector<std::string>{"Hugging Face 让我们等 1 秒再问，正在等"}) << "one wait, not two";
}

TEST_F(HFListing, BothFailing) {
  // Only the main hub gets the 503. The mirror has nothing published, so the joined text must hold
  // two different reasons, in whichever order they arrived.
  testing::Steer(main, "fault", {{"status", 503}});
  auto got = hfTree(base::Background(), http, "Owner/Repo-GGUF");
  ASSERT_FALSE(got);
  const std::string msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("拿不到 Owner/Repo-GGUF 的文件列表（Hugging Face 和镜像都没回答）：")) << msg;
  EXPECT_NE(msg.find("503 Service Unavailable"), std::string::npos) << msg;
  EXPECT_NE(msg.find("没有这个仓库（或者它需要登录）"), std::string::npos) << msg;
  EXPECT_NE(msg.find('\n'), std::string::npos) << "one line per base";
}

// Neither host could be reached: the person reads that, not the transport's text, and
// not that the repository is missing.
TEST_F(HFListing, NoHostReachedSaysSoInPlainWords) {
  const standin::ClosedPort closed[2];
  const std::vector<std::string> dead = {"https://" + closed[0].addr(), "https://" + closed[1].addr()};
  endpointsForPulls().hfBases = dead;
  auto got = hfTree(base::Background(), http, "Owner/Repo-GGUF");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "连不上 Hugging Face：它没有接受连接，可能暂时停了，或者网络拦住了它");
  EXPECT_FALSE(got.error().is(ErrUnknownModel));
  // Names under .invalid are reserved and never resolve, so this fails at the name lookup, before
  // any connection, and has its own wording.
  endpointsForPulls().hfBases = {"https://huggingface.invalid", "https://hf-mirror.invalid"};
  auto nowhere = hfTree(base::Background(), http, "Owner/Repo-GGUF");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "连不上 Hugging Face：这台电脑没有联网，或者网络拦住了它");

  // One host reached that has no such repository: that answer is what counts.
  endpointsForPulls().hfBases = {dead[0], main.url};
  // The text is searched, not compared, because hfTree joins the closed port's failure into the
  // same message.
  auto half = hfTree(base::Background(), http, "Owner/Repo-GGUF");
  ASSERT_FALSE(half);
  EXPECT_NE(half.error().message().find("没有这个仓库"), std::string::npos) << half.error().message();
}

}  // namespace
}  // namespace client
