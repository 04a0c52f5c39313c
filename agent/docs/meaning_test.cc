// The meaning ranking on the gateway stand-in's embeddings and on the real llama-server,
// and the search tool's answers with and without it.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/docs/meaning.h"
#include "agent/docs/search.h"
#include "agent/docs/search_rig_test.h"
#include "agent/docs/zip_rig_test.h"
#include "agent/tools/gateway_media.h"
#include "agent/tools/memory.h"
#include "base/crypto/hash.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "testing/engine/engine.h"
#include "testing/gateway/gateway.h"
#include "testing/test_model/real_llama.h"

namespace agent {
namespace {

using nlohmann::json;
using searchrig::pdfWith;
using searchrig::put;
using searchrig::searchCall;

const base::Context kCtx = base::Background();

// The gateway stand-in, and an embedder on it with two tries, as the hive host makes it.
struct gateway {
  // Port 0 lets the system choose a free port, which is read back for the URL. The failure aborts
  // because gtest's ASSERT macros return from the function and so cannot be used in a constructor.
  gateway() : srv(standin.handler()) {
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    url = "http://127.0.0.1:" + std::to_string(srv.port());
    embed = std::make_shared<GatewayMedia>();
    // Requests must reach /v1/embeddings, the path sent() looks for, with this trailing slash as
    // well; RealEmbeddingServer gives its base without one.
    embed->BaseURL = url + "/v1/";
    embed->Key = "k";
    // The fault scripts with a count of 2 are matched to this number: they use up both tries of
    // one request. With more tries here, those cases would no longer end in a failure.
    embed->Tries = 2;
    embed->Backoff = base::kMillisecond;
  }
  ~gateway() { (void)srv.Shutdown(base::kSecond); }

  void script(const json& s) {
    base::http::Client http;
    auto r = http.Post(kCtx, url + "/standin/script", "application/json", s.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  // The inputs of every embeddings request so far, a list per request.
  std::vector<std::vector<std::string>> sent() {
    base::http::Client http;
    auto r = http.Get(kCtx, url + "/standin/requests");
    std::vector<std::vector<std::string>> out;
    // A failed fetch gives an empty list, so it shows up in the caller's check of the count.
    if (!r) return out;
    auto doc = json::parse(r->ReadAll().value_or(""), nullptr, false);
    for (const auto& q : doc["requests"]) {
      if (q["path"] != "/v1/embeddings") continue;
      out.push_back(json::parse(q["body"].get<std::string>())["input"].get<std::vector<std::string>>());
    }
    return out;
  }

  // Declared before srv because srv is built from its handler; members are destroyed in reverse,
  // so it also outlives the server.
  standin::gateway::Gateway standin;
  base::http::Server srv;
  std::string url;
  std::shared_ptr<GatewayMedia> embed;
};

// Narrows each double to float, the type the cache holds, so that a stored vector can be compared
// with == and not just within a tolerance.
std::vector<float> floats(const std::vector<double>& v) { return {v.begin(), v.end()}; }

TEST(Meaning, Cosine) {
  struct cosineCase {
    std::string name;
    std::vector<float> a, b;
    double want;
  };
  // Zero and empty vectors have norm 0 and would give 0/0, so the expected 0 pins down a guard
  // against NaN. In the last case 1e20 squared is 1e40, beyond the float maximum of about 3.4e38,
  // so float sums would overflow to infinity.
  const std::vector<cosineCase> cases = {
      {"same direction", {1, 2, 3}, {2, 4, 6}, 1},
      {"opposite", {1, 0}, {-3, 0}, -1},
      {"orthogonal", {1, 0}, {0, 5}, 0},
      {"different lengths", {1, 2}, {1, 2, 3}, 0},
      {"a zero vector", {0, 0, 0}, {1, 2, 3}, 0},
      {"empty", {}, {}, 0},
      // Single precision would lose the small parts next to the large ones.
      {"summed in doubles", {1e20f, 1}, {1e20f, 1}, 1},
  };
  for (const auto& c : cases) EXPECT_NEAR(cosine(c.a, c.b), c.want, 1e-12) << c.name;
}

TEST(Meaning, Fusion) {
  auto ps = [](const std::string& names) {
    std::vector<Passage> out;
    for (char c : names) out.push_back({.file = std::string(1, c), .line = 1, .text = std::string(1, c)});
    return out;
  };
  auto files = [](const std::vector<Passage>& got) {
    std::string s;
    for (const auto& p : got) s += p.file;
    return s;
  };
  struct fuseCase {
    std::string name, words, meaning;
    size_t limit;
    std::string want;
  };
  // A passage scores 1/(60 + rank) in each list that holds it, ranks from 1, and the scores are
  // added. In the last case A and D both get 1/61 + 1/64 = 0.03202, and B and C get 1/62 + 1/63 =
  // 0.03200; A precedes D because the word list is taken first.
  const std::vector<fuseCase> cases = {
      // A: 1/61 + 1/63 just above B's 2/62.
      {"first by words and third by meaning before second in both", "AB", "XBA", 6, "ABX"},
      // X: 1/61 only, below A (1/61 + 1/62) and B (1/62 + 1/63).
      {"a meaning-only top passage after those both rank high", "AB", "XAB", 6, "ABX"},
      {"equal scores in order of first appearance", "A", "B", 6, "AB"},
      {"no word matches: the meaning ranking alone", "", "CBA", 6, "CBA"},
      {"cut at the limit", "ABCD", "DCBA", 2, "AD"},
  };
  for (const auto& c : cases) EXPECT_EQ(files(fuse(ps(c.words), ps(c.meaning), c.limit)), c.want) << c.name;
  // Passages are told apart by file and first line, not by text.
  std::vector<Passage> two = {{.file = "f", .line = 1, .text = "same"}, {.file = "f", .line = 9, .text = "same"}};
  EXPECT_EQ(fuse(two, {two[1]}, 6).front().line, 9);
}

TEST(Meaning, BatchesAndCache) {
  gateway g;
  std::vector<Passage> passages;
  // One passage more than the 3,000 considered, so the last, "passage 3000", must be neither sent
  // nor ranked.
  for (int i = 0; i < 3001; ++i) passages.push_back({.file = "f.md", .line = i + 1, .text = "passage " + std::to_string(i)});
  embedCache cache;
  auto first = byMeaning(kCtx, g.embed.get(), cache, "the query", passages);
  ASSERT_EQ(first.size(), 3000u);
  auto sent = g.sent();
  // The query and 3,000 passages make 3,001 texts; at 64 a request that is 46 full batches (2,944
  // texts) and one of 57.
  ASSERT_EQ(sent.size(), 47u);
  size_t texts = 0;
  for (const auto& batch : sent) {
    EXPECT_LE(batch.size(), 64u);
    texts += batch.size();
    for (const auto& t : batch) EXPECT_NE(t, "passage 3000");
  }
  EXPECT_EQ(texts, 3001u);
  EXPECT_EQ(sent[0][0], "the query");
  EXPECT_EQ(cache.size(), 3001u);

  // Ordered by similarity to the query's vector, as the stand-in makes vectors.
  const auto q = floats(standin::engine::EmbeddingOf("the query"));
  for (size_t i = 1; i < first.size(); ++i) {
    EXPECT_GE(cosine(q, floats(standin::engine::EmbeddingOf(first[i - 1].text))),
              cosine(q, floats(standin::engine::EmbeddingOf(first[i].text))));
  }

  // The second call finds all 3,001 vectors in the cache, the query's too, so the request count
  // stays at 47 and the order is the same.
  auto again = byMeaning(kCtx, g.embed.get(), cache, "the query", passages);
  EXPECT_EQ(g.sent().size(), 47u);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].line, first[i].line);
}

TEST(Meaning, LongTextsAreCutAndCachedWhole) {
  gateway g;
  // Exactly 2,000 characters, the part of a long text that is sent; the tail of another letter
  // would show if any of it got through.
  const std::string head(2000, 'h');
  const std::string whole = head + std::string(500, 't');
  embedCache cache;
  auto v = vectors(kCtx, *g.embed, cache, {"short", whole});
  ASSERT_TRUE(v);
  auto sent = g.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{"short", head + "…"}));
  EXPECT_EQ((*v)[1], floats(standin::engine::EmbeddingOf(head + "…")));
  // The key is the hash of the whole text, not of the cut one, so two long texts with the same
  // first 2,000 characters keep separate entries.
  EXPECT_TRUE(cache.contains(base::crypto::SHA256(whole)));
  EXPECT_TRUE(vectors(kCtx, *g.embed, cache, {whole}));
  EXPECT_EQ(g.sent().size(), 1u);
}

TEST(Meaning, FailuresFallBackToWords) {
  base::fs::TempDir dir;
  const std::string ws = dir.Path("ws");
  put(ws, "a.md", "solar panels on the roof\n");
  put(ws, "b.md", "wind turbines at sea\n");
  put(ws, "c.md", "the roof needs repair\n");
  const std::string args = R"({"query":"roof"})";
  // "roof" is in a.md and c.md, so words alone find 2 passages, while the meaning ranking brings
  // in b.md too and makes 3. The first number thus tells which search answered.
  const std::string words = "2 passages from 3 files searched ";
  const std::string meaning = "3 passages from 3 files searched by words and meaning:\n";
  struct faultCase {
    std::string name;
    json script;  // empty: none
    std::string want;
  };
  const std::vector<faultCase> cases = {
      {"working", nullptr, meaning},
      {"vectors out of order", {{"path", "/v1/embeddings"}, {"action", "reverse"}}, meaning},
      {"unavailable twice", {{"path", "/v1/embeddings"}, {"status", 503}, {"body", "busy"}, {"count", 2}},
       words + "by words only (the meaning search is not working now):\n"},
      {"an index left out", {{"path", "/v1/embeddings"}, {"action", "drop"}},
       words + "by words only (the meaning search is not working now):\n"},
      {"a vector too few", {{"path", "/v1/embeddings"}, {"action", "short"}},
       words + "by words only (the meaning search is not working now):\n"},
      {"an answer that does not decode", {{"path", "/v1/embeddings"}, {"body", "{\"data\":7}"}},
       words + "by words only (the meaning search is not working now):\n"},
  };
  std::string working;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway g;
    if (!c.script.is_null()) g.script(c.script);
    embedCache cache;
    ExecResult r = searchDocuments(kCtx, ws, searchCall(args), g.embed.get(), cache);
    EXPECT_TRUE(r.Output.starts_with(c.want)) << r.Output;
    // A failing embedding service is reported in the heading and is not an error of the tool.
    EXPECT_EQ(r.ExitCode, 0);
    // Kept for the reversed case below, so "working" must stay ahead of it in the list.
    if (c.name == "working") working = r.Output;
    // Put back by index, the answer is the same as from a service that lists in order.
    if (c.name == "vectors out of order") {
      EXPECT_EQ(r.Output, working);
    }
  }
  // With no embedder at all the heading is plain "by words", without the note that the meaning
  // search is failing.
  embedCache cache;
  EXPECT_TRUE(searchDocuments(kCtx, ws, searchCall(args), nullptr, cache).Output.starts_with(words + "by words:\n"));
}

TEST(Meaning, WordPdfAndMarkdown) {
  base::fs::TempDir dir;
  const std::string ws = dir.Path("ws");
  const std::string docx = ziprig::realDocx(dir.Path(""));
  ASSERT_FALSE(docx.empty());
  put(ws, "input/letter.docx", docx);
  put(ws, "input/scan.pdf", pdfWith("Second report on the paragraph count"));
  put(ws, "notes.md", "# Notes\n\nEvery paragraph matters.\n");
  const std::string args = R"({"query":"paragraph"})";
  embedCache none;
  ExecResult words = searchDocuments(kCtx, ws, searchCall(args), nullptr, none);
  EXPECT_EQ(words.ExitCode, 0);
  EXPECT_TRUE(words.Output.starts_with("3 passages from 3 files searched by words:\n")) << words.Output;
  // notes.md has three newlines and its range ends at 4: the empty rest after the last newline
  // counts as a line.
  for (const char* header : {"\n--- input/letter.docx, lines 1-6\n", "\n--- input/scan.pdf, lines 1-4\n",
                             "\n--- notes.md, lines 1-4\n"}) {
    EXPECT_NE(words.Output.find(header), std::string::npos) << header;
  }

  gateway g;
  embedCache cache;
  ExecResult both = searchDocuments(kCtx, ws, searchCall(args), g.embed.get(), cache);
  EXPECT_TRUE(both.Output.starts_with("3 passages from 3 files searched by words and meaning:\n")) << both.Output;
  EXPECT_EQ(both.ExitCode, 0);

  g.script({{"path", "/v1/embeddings"}, {"status", 500}, {"count", 2}});
  // Needed for the failure to be seen: `cache` already holds the vectors of this query and these
  // passages, so with it the service would not be asked.
  embedCache fresh;
  ExecResult failing = searchDocuments(kCtx, ws, searchCall(args), g.embed.get(), fresh);
  EXPECT_TRUE(failing.Output.starts_with(
      "3 passages from 3 files searched by words only (the meaning search is not working now):\n"))
      << failing.Output;
  EXPECT_EQ(failing.ExitCode, 0);
}

// The search tool keeps only the passages it can show, counts them where it reads them and
// fuses passage numbers; its answers are those of the passage lists that searchPassages,
// rankPassages, byMeaning and fuse make of the same files, with more than the 3,000
// passages the meaning search considers and documents among the plain files.
TEST(Meaning, SearchAnswersAsThePassageLists) {
  base::fs::TempDir dir;
  const std::string ws = dir.Path("ws");
  const std::vector<std::string> vocabulary = {"solar", "wind", "roof", "tide", "grid", "cable", "storm", "pump"};
  // A fixed seed and wrapping 32-bit arithmetic give the same files on every run. The upper 16
  // bits are used because the low bits of such a generator repeat after short periods.
  uint32_t seed = 1;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  auto word = [&] { return vocabulary[next() % vocabulary.size()]; };
  // Makes n lines of "filler" and `words` further words each; at one in 40, a line of 120 holds
  // about 3 from the vocabulary.
  auto lines = [&](int n, int words) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string l = "filler";
      // A word of the vocabulary one time in 40: most passages lack any one of them.
      for (int k = 0; k < words; ++k) l += " " + (next() % 40 ? "x" + std::to_string(k) : word());
      out.push_back(l);
    }
    return out;
  };
  auto joined = [](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
  };
  // 2,990 passages of one line each in the first file, then files and documents whose
  // passages lie on both sides of the 3,000th.
  put(ws, "a/first.md", joined(lines(2990, 120)));
  for (int i = 0; i < 12; ++i) {
    const std::string name = "b/f" + std::to_string(i);
    // Files 1, 5 and 9 become Word documents, so documents stand between plain files in the search
    // order.
    if (i % 4 == 1) {
      put(ws, name + ".docx", ziprig::zip({{"word/document.xml", ziprig::wordXML(lines(6, 40))}}));
    } else {
      put(ws, name + ".txt", joined(lines(6, 40)));
    }
  }
  auto root = base::fs::Root::Open(ws);
  ASSERT_TRUE(root);
  const searched all = searchPassages(*root, ".");
  // Guards the setup: with fewer passages the cut at the meaning search's limit would not be
  // exercised and the comparison would prove less.
  ASSERT_GT(all.passages.size(), kMeaningMaxPassages + 10);

  gateway g;
  // "nothing" is not in the vocabulary, so it covers the answer without matches and, with an
  // embedder, the meaning ranking alone.
  for (const std::string query : {"roof", "storm pump", "tide", "nothing"}) {
    for (bool meaning : {false, true}) {
      SCOPED_TRACE(query + (meaning ? " by meaning" : ""));
      embedCache cache;
      Embedder* embed = meaning ? g.embed.get() : nullptr;
      const auto terms = memoryTerms(query);
      // The word ranking is taken whole, not cut to the number shown, since a passage low in it
      // can still rise when fuse adds its score by meaning.
      const std::vector<Passage> words = rankPassages(all.passages, terms, all.passages.size());
      const std::vector<Passage> near = byMeaning(kCtx, embed, cache, query, all.passages);
      std::vector<Passage> shown = near.empty() ? words : fuse(words, near, kSearchShown);
      // Cuts the word ranking, which was asked for in full; a fused list already has the limit.
      if (shown.size() > kSearchShown) shown.resize(kSearchShown);
      std::string want = fmt::format("nothing matches in {} files; try other words", all.files);
      if (!shown.empty()) {
        want = fmt::format("{} passages from {} files searched {}:\n", shown.size(), all.files,
                           meaning ? "by words and meaning" : "by words");
        for (const auto& p : shown) want += fmt::format("\n--- {}, lines {}-{}\n{}\n", p.file, p.line, p.end, p.text);
      }
      EXPECT_EQ(searchDocuments(kCtx, ws, searchCall(fmt::format(R"({{"query":"{}"}})", query)), embed, cache).Output,
                want);
    }
  }
}

TEST(Meaning, RealEmbeddingServer) {
  testmodel::QuietThreads();
  // Mean pooling gives one vector for a whole text. The physical batch is raised along with the
  // context because an embedding input has to fit into one such batch.
  auto s = testmodel::StartServer(testmodel::TestModel(),
                                  {"-c", "4096", "-b", "4096", "-ub", "4096", "--embedding", "--pooling", "mean"});
  ASSERT_TRUE(s) << s.error().message();
  base::fs::TempDir dir;
  const std::string ws = dir.Path("ws");
  const std::vector<std::string> topics = {"apples and pears", "river boats", "mountain goats", "winter coats",
                                           "apple pie recipe", "garden tools", "city buses",    "apple orchards"};
  for (size_t i = 0; i < topics.size(); ++i) put(ws, "t" + std::to_string(i) + ".md", topics[i] + "\n");
  auto embed = std::make_shared<GatewayMedia>();
  embed->BaseURL = s->url + "/v1";
  embed->Tries = 2;
  embed->Backoff = base::kMillisecond;
  embedCache cache;
  ExecResult r = searchDocuments(kCtx, ws, searchCall(R"({"query":"apple"})"), embed.get(), cache);
  // The meaning ranking covers all 8 files, so 6 is the cap on passages shown. The order is left
  // unchecked, as it depends on the model.
  EXPECT_TRUE(r.Output.starts_with("6 passages from 8 files searched by words and meaning:\n")) << r.Output;
  size_t headers = 0;
  for (size_t at = r.Output.find("\n--- "); at != std::string::npos; at = r.Output.find("\n--- ", at + 1)) ++headers;
  EXPECT_EQ(headers, 6u);
  // One vector for each of the 8 files and one for the query, 9 in all, including the files not
  // shown.
  EXPECT_EQ(cache.size(), topics.size() + 1);
}

}  // namespace
}  // namespace agent
