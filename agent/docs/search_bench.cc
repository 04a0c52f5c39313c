// The document search tool over a folder of 2,000 files (1,800 Markdown and text files,
// 150 Word and 50 PowerPoint files, about 60 MiB of text) beside `rg -c` of one of the
// query's words on the same folder. The whole call is timed: the walk, reading and
// extracting every file, cutting passages, and the BM25 ranking. The call by words only
// and ripgrep (its own threads, as it is run by hand, and on one thread) take turns over
// nine rounds. A second benchmark sets the call with the meaning search on a cache hit
// (the first call, untimed, embedded the passages through the gateway stand-in) beside
// the words-only call, in 21 rounds of four calls.
//
// With SEARCH_BENCH_ANSWERS set to a file name, the answers to a few queries and a digest
// of every passage with its counted terms are written there first, so that two builds can
// be shown to answer alike byte for byte.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench search_bench && build-bench/agent/docs/search_bench
#include <archive.h>
#include <archive_entry.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/docs/search.h"
#include "agent/tools/memory.h"
#include "agent/tools/rank.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs_root.h"
#include "agent/tools/gateway_media.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/proc.h"
#include "testing/bench_rounds/rounds.h"
#include "testing/gateway/gateway.h"

namespace {

const base::Context kCtx = base::Background();
constexpr int kRounds = 9;
constexpr int kHitRounds = 21;
constexpr int kText = 1800, kWord = 150, kSlides = 50;
constexpr size_t kTextBytes = 30 << 10;
const std::string kQuery = R"({"query":"quarterly revenue forecast"})";

struct Rng {
  uint64_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return uint32_t(x >> 11);
  }
};

// Prose of a made-up language: 6,000 words, the common ones far more often (each word's
// index is the smaller of two draws, twice), and the query's words now and then.
struct Prose {
  std::vector<std::string> words;
  Rng rng{7};
  Prose() {
    for (int i = 0; i < 6000; i++) {
      std::string w;
      const int len = 2 + int(rng.next() % 9);
      for (int k = 0; k < len; k++) w += char('a' + rng.next() % 26);
      words.push_back(w);
    }
    words[100] = "quarterly";
    words[900] = "revenue";
    words[3000] = "forecast";
  }
  std::string word() {
    auto draw = [&] { return std::min(rng.next() % 6000, rng.next() % 6000); };
    return words[std::min(draw(), draw())];
  }
  // Lines of 8 to 16 words, paragraphs of a few lines, until `bytes`.
  std::vector<std::string> lines(size_t bytes) {
    std::vector<std::string> out;
    size_t n = 0;
    while (n < bytes) {
      std::string line;
      const int count = 8 + int(rng.next() % 9);
      for (int i = 0; i < count; i++) line += (i ? " " : "") + word();
      n += line.size() + 1;
      out.push_back(std::move(line));
      if (rng.next() % 5 == 0) out.emplace_back();
    }
    return out;
  }
};

std::string xmlText(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& [name, data] : entries) {
    archive_write_zip_set_compression_deflate(a);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, la_int64_t(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const std::string kTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";

std::string docx(const std::vector<std::string>& lines) {
  std::string body;
  for (const auto& l : lines) body += "<w:p><w:r><w:t xml:space=\"preserve\">" + xmlText(l) + "</w:t></w:r></w:p>";
  return zip({{"[Content_Types].xml", kTypes},
              {"word/document.xml",
               R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                   body + "</w:body></w:document>"}});
}

std::string pptx(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> parts{{"[Content_Types].xml", kTypes}};
  for (size_t at = 0, n = 1; at < lines.size(); at += 12, n++) {
    std::string body;
    for (size_t i = at; i < std::min(lines.size(), at + 12); i++) body += "<a:p><a:r><a:t>" + xmlText(lines[i]) + "</a:t></a:r></a:p>";
    parts.push_back({"ppt/slides/slide" + std::to_string(n) + ".xml",
                     R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>)" +
                         body + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"});
  }
  return zip(parts);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct Fixture {
  base::fs::TempDir dir;
  std::string ws = dir.Path("ws");
  int64_t diskBytes = 0;
  standin::gateway::Gateway gateway;
  base::http::Server srv{gateway.handler()};
  agent::GatewayMedia embed;
  agent::embedCache cache;
  Fixture() {
    Prose prose;
    // A tree of 40 folders two levels deep, as a project's documents might lie.
    for (int i = 0; i < kText + kWord + kSlides; i++) {
      const std::string folder = ws + "/area" + std::to_string(i % 8) + "/part" + std::to_string(i % 5);
      (void)base::fs::MkdirAll(folder);
      std::string name, bytes;
      if (i < kText) {
        name = "note" + std::to_string(i) + (i % 3 ? ".md" : ".txt");
        bytes = joined(prose.lines(kTextBytes));
      } else if (i < kText + kWord) {
        name = "report" + std::to_string(i) + ".docx";
        bytes = docx(prose.lines(40 << 10));
      } else {
        name = "deck" + std::to_string(i) + ".pptx";
        bytes = pptx(prose.lines(20 << 10));
      }
      diskBytes += int64_t(bytes.size());
      (void)base::fs::WriteAtomic(folder + "/" + name, bytes, 0644);
    }
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    embed.BaseURL = "http://127.0.0.1:" + std::to_string(srv.port()) + "/v1/";
    embed.Key = "k";
  }
  ~Fixture() { (void)srv.Shutdown(base::kSecond); }
};

// The answers and the digest SEARCH_BENCH_ANSWERS asks for, over the warm folder.
void writeAnswers(Fixture& f, const std::string& first, const std::string& to) {
  Prose prose;
  const std::vector<std::string> queries = {
      "quarterly revenue forecast", "revenue", "Quarterly FORECAST zzzz", "naïve revenue, quarterly!",
      prose.words[0] + " " + prose.words[1], prose.words[2] + " " + prose.words[3] + " " + prose.words[5000],
  };
  std::string out = "meaning, first call:\n" + first + "\n";
  agent::embedCache none;
  for (const auto& q : queries) {
    const std::string args = R"({"query":")" + q + R"("})";
    out += "words, " + q + ":\n" +
           agent::searchDocuments(kCtx, f.ws, {.id = "c1", .function = {"search", args}}, nullptr, none).Output + "\n";
  }
  out += "meaning, a hit:\n" +
         agent::searchDocuments(kCtx, f.ws, {.id = "c1", .function = {"search", kQuery}}, &f.embed, f.cache).Output +
         "\n";
  auto root = base::fs::Root::Open(f.ws);
  if (!root) std::abort();
  const agent::searched all = agent::searchPassages(*root, ".");
  const std::vector<std::string> terms = agent::memoryTerms(queries[0] + " " + queries[4]);
  base::crypto::SHA256Stream digest;
  std::vector<int> tf(terms.size());
  for (const auto& p : all.passages) {
    const size_t length = agent::countTerms(p.text, terms, tf.data());
    std::string counts = std::to_string(length);
    for (int t : tf) counts.append(" ").append(std::to_string(t));
    digest.Write(p.file + ":" + std::to_string(p.line) + "-" + std::to_string(p.end) + " " + counts + "\n" + p.text +
                 "\n");
  }
  out += "files " + std::to_string(all.files) + ", passages " + std::to_string(all.passages.size()) + ", digest " +
         base::HexEncode(digest.Sum()) + "\n";
  if (!base::fs::WriteAtomic(to, out, 0644)) std::abort();
}

// One folder, gateway and warm cache for both benchmarks: the first call with the meaning
// search embeds every passage it ranks, so every later one finds its vectors cached.
struct Warm {
  Fixture f;
  int files = 0;
  size_t embedded = 0;
  std::string failed;
  Warm() {
    agent::ExecResult first = agent::searchDocuments(kCtx, f.ws, {.id = "c1", .function = {"search", kQuery}},
                                                     &f.embed, f.cache);
    if (first.Output.find("by words and meaning") == std::string::npos) {
      failed = "the meaning search did not work: " + first.Output.substr(0, 200);
    }
    embedded = f.cache.size();
    // "6 passages from 2000 files searched ...": every file must have been read.
    const size_t from = first.Output.find(" from ");
    files = from == std::string::npos ? 0 : std::atoi(first.Output.c_str() + from + 6);
    if (const char* to = std::getenv("SEARCH_BENCH_ANSWERS")) writeAnswers(f, first.Output, to);
  }
};

Warm& warm() {
  static Warm w;
  return w;
}

// The whole call, -1 when its answer is not the one wanted.
double callMs(Fixture& f, agent::Embedder* embed, agent::embedCache& cache, const char* want) {
  bool ok = true;
  const double ms = benchrounds::msOf([&] {
    agent::ExecResult r = agent::searchDocuments(kCtx, f.ws, {.id = "c1", .function = {"search", kQuery}}, embed, cache);
    ok = r.ExitCode == 0 && r.Output.find(want) != std::string::npos;
  });
  return ok ? ms : -1;
}

void BM_Search_vs_Ripgrep(benchmark::State& state) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    state.SkipWithError("ripgrep is missing: scripts/install-deps bench");
    return;
  }
  Warm& w = warm();
  if (!w.failed.empty()) {
    state.SkipWithError(w.failed.c_str());
    return;
  }
  Fixture& f = w.f;
  agent::embedCache none;
  auto rg = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-c", "revenue", f.ws});
    bool ok = true;
    const double ms = benchrounds::msOf([&] {
      auto r = base::proc::Run(kCtx, {.path = "rg", .args = args, .output = base::proc::Output::kNull});
      ok = r.ok();
    });
    return ok ? ms : -1;
  };
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    rounds.run({
        {"words_ms", [&] { return callMs(f, nullptr, none, "searched by words:"); }},
        {"rg_ms", [&] { return rg({}); }},
        {"rg_j1_ms", [&] { return rg({"-j1"}); }},
    });
    const auto& words = rounds.values("words_ms");
    const auto& rgMs = rounds.values("rg_ms");
    for (size_t i = 0; i < std::min(words.size(), rgMs.size()); i++) rounds.add("words_over_rg", words[i] / rgMs[i]);
    rounds.report(state);
    state.counters["disk_MiB"] = double(f.diskBytes) / (1 << 20);
    state.counters["files"] = w.files;
  }
}
BENCHMARK(BM_Search_vs_Ripgrep)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The meaning search on a cache hit costs the words-only call and a little more (a digest
// per passage, a cosine each, the fusion), a difference far smaller than what a loaded
// machine does to either call from one second to the next. So each of many rounds runs
// the two as a close group, words, hit, hit, words (the other way round every second
// round, so a rising or falling load favours neither), and the figures are the medians of
// the rounds' own ratios and differences.
void BM_MeaningHit_vs_Words(benchmark::State& state) {
  Warm& w = warm();
  if (!w.failed.empty()) {
    state.SkipWithError(w.failed.c_str());
    return;
  }
  Fixture& f = w.f;
  agent::embedCache none;
  auto words = [&] { return callMs(f, nullptr, none, "searched by words:"); };
  auto hit = [&] { return callMs(f, &f.embed, f.cache, "by words and meaning"); };
  for (auto _ : state) {
    benchrounds::Rounds rounds(kHitRounds);
    std::vector<double> loads;
    int failed = 0;
    for (int r = 0; r < kHitRounds; r++) {
      loads.push_back(benchrounds::loadAverage());
      double w1, h1, h2, w2;
      if (r % 2 == 0) {
        w1 = words(), h1 = hit(), h2 = hit(), w2 = words();
      } else {
        h1 = hit(), w1 = words(), w2 = words(), h2 = hit();
      }
      if (std::min({w1, h1, h2, w2}) < 0) {
        failed++;
        continue;
      }
      rounds.add("words_ms", (w1 + w2) / 2);
      rounds.add("meaning_hit_ms", (h1 + h2) / 2);
      rounds.add("hit_over_words", (h1 + h2) / (w1 + w2));
      rounds.add("hit_minus_words_ms", (h1 + h2 - w1 - w2) / 2);
    }
    rounds.report(state);
    state.counters["load1"] = benchrounds::figure(loads).median;
    state.counters["load1_hi"] = benchrounds::figure(loads).hi;
    if (failed > 0) state.counters["failed"] = failed;
    state.counters["embedded"] = double(w.embedded);
    state.counters["cache_grew"] = double(f.cache.size() - w.embedded);
  }
}
BENCHMARK(BM_MeaningHit_vs_Words)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
