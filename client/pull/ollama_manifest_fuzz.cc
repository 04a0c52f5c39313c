// libFuzzer target for what a pull reads from the Ollama side: any registry manifest body
// gives the model's layers or an error, without a crash or an exception; a model layer it
// gives is a model layer with a SHA-256 digest. The first line of the input is also read
// as a model reference as people paste them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/pull/model_ref.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = client::olManifestFrom(in, "library/qwen3", "8b");
  if (m && (!m->model.Digest.starts_with("sha256:") || m->model.MediaType.empty())) std::abort();
  if (auto ref = client::parseModelRef(in.substr(0, in.find('\n')))) {
    if (ref->Source != "hf" && ref->Source != "ollama") std::abort();
    if (ref->Repo.empty()) std::abort();
  }
  return 0;
}
