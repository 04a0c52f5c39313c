// PDF text per second on a 32 MiB file of text pages (Flate content streams, a font with a
// ToUnicode map), beside poppler's pdftotext on the same file when it is installed.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench pdf_text_bench && build-bench/agent/docs/pdf_text_bench
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/docs/pdf.h"

namespace {

std::string deflate(const std::string& in) {
  uLongf n = compressBound(uLong(in.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()), 6);
  out.resize(n);
  return out;
}

// Pages of forty lines each until the file reaches 32 MiB; text that compresses poorly
// keeps the file large for the bytes of text it holds.
const std::string& bigPdf() {
  static const std::string file = [] {
    std::string s = "%PDF-1.4\n";
    auto obj = [&](int n, const std::string& body) { s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n"; };
    std::string cmap = "begincodespacerange <00> <FF> endcodespacerange 1 beginbfrange <20> <7E> <0020> endbfrange";
    obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 4 0 R >>");
    obj(4, "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream");
    std::string kids;
    uint32_t seed = 1;
    int n = 10;
    while (s.size() < 32u * 1024 * 1024) {
      std::string c = "BT /F1 11 Tf 72 760 Td\n";
      for (int line = 0; line < 40; line++) {
        c += "(";
        for (int w = 0; w < 12; w++) {
          for (int k = 0; k < 5; k++) {
            seed = seed * 1103515245 + 12345;
            c += char('a' + (seed >> 16) % 26);
          }
          c += ' ';
        }
        c += ") Tj 0 -14 Td\n";
      }
      c += "ET\n";
      std::string z = deflate(c);
      obj(n, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(n + 1) + " 0 R >>");
      obj(n + 1, "<< /Length " + std::to_string(z.size()) + " /Filter /FlateDecode >>\nstream\n" + z + "\nendstream");
      kids += std::to_string(n) + " 0 R ";
      n += 2;
    }
    obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    obj(2, "<< /Type /Pages /Kids [" + kids + "] /Resources << /Font << /F1 3 0 R >> >> >>");
    return s;
  }();
  return file;
}

void BM_PdfText(benchmark::State& state) {
  const std::string& f = bigPdf();
  for (auto _ : state) {
    auto t = agent::pdfText(f);
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}
BENCHMARK(BM_PdfText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdftotext(benchmark::State& state) {
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) {
    state.SkipWithError("pdftotext is not installed");
    return;
  }
  auto path = std::filesystem::temp_directory_path() / ("pdf_text_bench_" + std::to_string(::getpid()) + ".pdf");
  { std::ofstream(path, std::ios::binary) << bigPdf(); }
  const std::string cmd = "pdftotext -q " + path.string() + " /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pdftotext failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bigPdf().size()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
