// libFuzzer target for Hugging Face file listings: any body gives the listed files or an
// error, without a crash or an exception, and a model chosen from them (in any
// quantisation the input names) is made of listed files with their SHA-256.
//
// Input: a line with the quantisation asked for, then the listing's body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/pull/hf_tree.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

bool listed(const std::vector<client::hfFile>& files, const client::hfFile& f) {
  for (const auto& g : files) {
    if (g.Path == f.Path && g.SHA256 == f.SHA256 && g.Size == f.Size) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  std::string_view quant = nl == std::string_view::npos ? "" : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  auto files = client::hfFilesFrom(body);
  if (!files) return 0;
  for (const auto& f : *files) (void)client::quantOf(f.Path);
  auto pick = client::pickGGUF(*files, quant);
  if (pick) {
    if (pick->files.empty()) std::abort();
    for (const auto& f : pick->files) {
      if (!listed(*files, f) || f.SHA256.empty()) std::abort();
    }
    if (pick->projector && !listed(*files, *pick->projector)) std::abort();
  }
  (void)client::splitSet(*files);
  return 0;
}
