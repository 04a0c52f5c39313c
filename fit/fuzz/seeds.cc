// Writes the seed corpora of the fit fuzzers: the GGUF headers of the test fixtures and
// the built-in manifest with a few small variants.
//
//   fit_fuzz_seeds <folder>   writes <folder>/gguf/* and <folder>/manifest/*

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fit/gguf_test_builder.h"
#include "fit/manifest.h"

namespace {

bool write(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps newlines as they are on every platform, and an older file of the same name
  // is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fit_fuzz_seeds <folder>\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  std::error_code ec;
  // A failure here does not throw, and ec is not looked at; a missing folder shows when the files
  // in it cannot be opened.
  std::filesystem::create_directories(root / "gguf", ec);
  std::filesystem::create_directories(root / "manifest", ec);
  bool ok = true;
  for (const auto& [name, bytes] : fit::testing::namedFixtures()) {
    // &= still calls write after an earlier failure, so one bad file does not keep the others from
    // being written.
    ok &= write(root / "gguf" / (name + ".gguf"), bytes);
  }
  // "small" fills in builds, a match and roles within a few bytes; the last two are a role named
  // "speech" and a bare JSON null.
  const std::pair<const char*, std::string> manifests[] = {
      {"default", std::string(fit::defaultManifestText())},
      {"small", R"({"builds":[{"id":"v","backend":"vulkan","os":["linux"],"min_driver":1,)"
                R"("cc_min":50,"cc_max":90,"note":"n"}],"gpu_classes":[{"id":"c","match":)"
                R"({"vendor":"amd","cc_min":1,"cc_max":2,"form":"consumer","unified":true,)"
                R"("mig":false,"name_has":["rx"]},"builds":["v"],"roles":{"chat":"ok",)"
                R"("image":"gated","tts":"no"},"notes":"x"}]})"},
      {"unknown-role", R"({"gpu_classes":[{"id":"c","roles":{"speech":"ok"}}]})"},
      {"null", "null"},
  };
  for (const auto& [name, text] : manifests) {
    ok &= write(root / "manifest" / (std::string(name) + ".json"), text);
  }
  if (!ok) {
    std::fprintf(stderr, "fit_fuzz_seeds: cannot write into %s\n", root.c_str());
    // Exit code 1 stands for a failed write, 2 for wrong usage.
    return 1;
  }
  return 0;
}
