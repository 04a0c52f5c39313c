// PDF text over a folder of about 64 MiB of generated files beside poppler's pdftotext
// on the same files, one file after another, as the document search reads them. The
// files are text pages of Flate content in four kinds: a simple font whose codes a
// ToUnicode map scrambles, a two-byte (Identity-H) font whose map gives Greek and Cyrillic
// letters, and each of the two again rewritten by qpdf into object streams. The two take
// turns over five rounds; then the words of every page are compared as sets, and the
// pages whose sets differ are counted (the first few are printed) beside the words compared.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench pdf_folder_bench && build-bench/agent/docs/pdf_folder_bench
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/docs/pdf.h"
#include "base/fs.h"
#include "base/proc.h"
#include "testing/bench_rounds/rounds.h"

namespace {

constexpr int kFiles = 64;
constexpr size_t kFileBytes = 1u << 20;
constexpr int kRounds = 5;

std::string deflate(const std::string& in) {
  uLongf n = compressBound(uLong(in.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()), 6);
  out.resize(n);
  return out;
}

std::string hex4(unsigned v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// Objects numbered in file order with a cross-reference table, so that poppler reads the
// file as written and qpdf rewrites it without repairs.
struct Writer {
  std::string s = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> at{0};
  int add(const std::string& body) {
    at.push_back(s.size());
    const int n = int(at.size()) - 1;
    s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    return n;
  }
  int stream(const std::string& dict, const std::string& data) {
    return add("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
  }
  std::string finish(int root) {
    const size_t xref = s.size();
    s += "xref\n0 " + std::to_string(at.size()) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t i = 1; i < at.size(); i++) {
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", at[i]);
      s += line;
    }
    s += "trailer\n<< /Size " + std::to_string(at.size()) + " /Root " + std::to_string(root) +
         " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return s;
  }
};

struct Rng {
  uint32_t x;
  uint32_t next() { return x = x * 1103515245 + 12345, x >> 16; }
};

// One file of text pages (40 lines of 10 words) until it holds `bytes`. A simple font maps
// code c to the letter 'a' + (c * 7) % 26 through its ToUnicode map; a two-byte font maps
// 0x0100+i to U+03B1+i and 0x0200+i to U+0430+i. Code 0x20 (0x0020) is the space.
std::string textPdf(bool twoByte, uint32_t seed, size_t bytes) {
  Writer w;
  std::string cmap = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Bench def\n";
  std::string font;
  if (twoByte) {
    cmap += "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
            "3 beginbfrange <0020> <0020> <0020> <0100> <0118> <03B1> <0200> <021F> <0430> endbfrange\n";
  } else {
    cmap += "1 begincodespacerange <00> <FF> endcodespacerange\n27 beginbfchar\n<20> <0020>\n";
    for (int i = 0; i < 26; i++) {
      char b[32];
      std::snprintf(b, sizeof b, "<%02X> <%04X>\n", 0x41 + i, 'a' + (i * 7) % 26);
      cmap += b;
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap CMapName currentdict /CMap defineresource pop end end\n";
  const int toUnicode = w.stream("", cmap);
  if (twoByte) {
    const int cid = w.add(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /BenchSans /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Identity) /Supplement 0 >> /DW 500 >>");
    font = "<< /Type /Font /Subtype /Type0 /BaseFont /BenchSans /Encoding /Identity-H /DescendantFonts [" +
           std::to_string(cid) + " 0 R] /ToUnicode " + std::to_string(toUnicode) + " 0 R >>";
  } else {
    font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode " + std::to_string(toUnicode) + " 0 R >>";
  }
  const int fontObj = w.add(font);
  Rng rng{seed};
  std::vector<std::string> pageDicts;
  while (w.s.size() < bytes) {
    std::string c = "BT /F1 9 Tf 40 760 Td 12 TL\n";
    for (int line = 0; line < 40; line++) {
      std::string codes;
      for (int word = 0; word < 10; word++) {
        if (word > 0) codes += twoByte ? "0020" : " ";
        const int len = 3 + int(rng.next() % 6);
        for (int k = 0; k < len; k++) {
          const uint32_t r = rng.next();
          if (twoByte) {
            codes += (r & 1) ? hex4(0x0100 + (r >> 1) % 25) : hex4(0x0200 + (r >> 1) % 32);
          } else {
            codes += char('A' + r % 26);
          }
        }
      }
      c += twoByte ? "<" + codes + "> Tj T*\n" : "(" + codes + ") Tj T*\n";
    }
    c += "ET\n";
    const int content = w.stream("/Filter /FlateDecode", deflate(c));
    pageDicts.push_back("/Contents " + std::to_string(content) + " 0 R");
  }
  // Pages point at their parent, so the tree's number is the one after the last page.
  const int tree = int(w.at.size()) + int(pageDicts.size());
  std::string kids;
  for (const std::string& d : pageDicts) {
    const int p = w.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [0 0 612 792] " + d + " >>");
    kids += std::to_string(p) + " 0 R ";
  }
  w.add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageDicts.size()) +
        " /Resources << /Font << /F1 " + std::to_string(fontObj) + " 0 R >> >> >>");
  const int root = w.add("<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  return w.finish(root);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// PDF_BENCH_DIR keeps the files in that folder, for a look at the pages that differ.
struct Folder {
  base::fs::TempDir tmp;
  struct {
    std::string root;
    std::string Path(const std::string& rel) const { return root + "/" + rel; }
  } dir{std::getenv("PDF_BENCH_DIR") ? std::getenv("PDF_BENCH_DIR") : tmp.path()};
  std::vector<std::string> files;
  int64_t bytes = 0;
  std::string error;
  Folder() {
    const std::string plain = dir.Path("plain");
    (void)base::fs::MkdirAll(plain);
    (void)base::fs::MkdirAll(dir.Path("pdfs"));
    for (int i = 0; i < kFiles && error.empty(); i++) {
      const bool twoByte = i % 2 == 1;
      const bool objStreams = i % 4 >= 2;
      const std::string name = "f" + std::to_string(i) + ".pdf";
      const std::string path = dir.Path("pdfs/" + name);
      const std::string bytesOf = textPdf(twoByte, uint32_t(i + 1), kFileBytes);
      if (!objStreams) {
        (void)base::fs::WriteAtomic(path, bytesOf, 0644);
      } else {
        (void)base::fs::WriteAtomic(plain + "/" + name, bytesOf, 0644);
        auto r = base::proc::Run(base::Background(),
                                 {.path = "qpdf", .args = {"--object-streams=generate", plain + "/" + name, path},
                                  .output = base::proc::Output::kCombined});
        if (!r.ok()) error = "qpdf: " + r.output;
      }
      files.push_back(path);
      bytes += int64_t(std::filesystem::file_size(path));
    }
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

// The words of each page: ours are marked "[page N]", pdftotext ends each page with \f.
std::vector<std::set<std::string>> oursByPage(const std::string& text) {
  std::vector<std::set<std::string>> pages;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "[page") {
      in >> word;
      pages.emplace_back();
      continue;
    }
    if (!pages.empty()) pages.back().insert(word);
  }
  return pages;
}

std::vector<std::set<std::string>> popplerByPage(const std::string& text) {
  std::vector<std::set<std::string>> pages(1);
  std::string word;
  auto flush = [&] {
    if (!word.empty()) pages.back().insert(word);
    word.clear();
  };
  for (char c : text) {
    if (c == '\f') {
      flush();
      pages.emplace_back();
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  if (pages.back().empty()) pages.pop_back();
  return pages;
}

void BM_PdfFolder_vs_Pdftotext(benchmark::State& state) {
  if (std::system("command -v pdftotext >/dev/null 2>&1 && command -v qpdf >/dev/null 2>&1") != 0) {
    state.SkipWithError("pdftotext or qpdf is missing: scripts/install-deps bench");
    return;
  }
  Folder& f = folder();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const double mib = double(f.bytes) / (1 << 20);
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    rounds.run({
        {"ours_MiBps",
         [&] {
           bool ok = true;
           const double ms = benchrounds::msOf([&] {
             for (const std::string& p : f.files) {
               auto t = agent::pdfText(readFile(p));
               ok = ok && t.has_value();
               benchmark::DoNotOptimize(t);
             }
           });
           return ok ? mib / (ms / 1000) : -1;
         }},
        {"pdftotext_MiBps",
         [&] {
           bool ok = true;
           const double ms = benchrounds::msOf([&] {
             for (const std::string& p : f.files) {
               auto r = base::proc::Run(base::Background(), {.path = "pdftotext", .args = {"-q", p, "/dev/null"},
                                                             .output = base::proc::Output::kNull});
               ok = ok && r.ok();
             }
           });
           return ok ? mib / (ms / 1000) : -1;
         }},
    });
    const auto& ours = rounds.values("ours_MiBps");
    const auto& theirs = rounds.values("pdftotext_MiBps");
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); i++) rounds.add("ratio", ours[i] / theirs[i]);
    rounds.report(state);

    // The words, page by page.
    int pages = 0, differ = 0, shown = 0;
    int64_t words = 0;
    for (const std::string& p : f.files) {
      auto t = agent::pdfText(readFile(p));
      auto r = base::proc::Run(base::Background(), {.path = "pdftotext", .args = {"-q", p, "-"}});
      const auto a = oursByPage(t ? *t : "");
      const auto b = popplerByPage(r.output);
      const size_t n = std::max(a.size(), b.size());
      pages += int(n);
      for (size_t i = 0; i < n; i++) {
        const bool same = i < a.size() && i < b.size() && a[i] == b[i];
        if (i < a.size()) words += int64_t(a[i].size());
        if (same) continue;
        differ++;
        if (shown++ < 5) {
          std::fprintf(stderr, "%s page %zu: ours %zu words, pdftotext %zu\n", p.c_str(), i + 1,
                       i < a.size() ? a[i].size() : 0, i < b.size() ? b[i].size() : 0);
        }
      }
    }
    state.counters["MiB"] = mib;
    state.counters["pages"] = pages;
    state.counters["pages_differ"] = differ;
    state.counters["distinct_words"] = double(words);
  }
}
BENCHMARK(BM_PdfFolder_vs_Pdftotext)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
