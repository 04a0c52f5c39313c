// Where model pulls go: Hugging Face and its public mirror, the Ollama web site and the
// Ollama registry. Process-wide and fixed for a run; tests point them at a stand-in
// before the first pull.
#pragma once

#include <string>
#include <vector>

#include "base/http/client.h"

namespace client {

struct pullEndpoints {
  std::string hfHost = "huggingface.co";
  // Hugging Face references in model names begin with it.
  std::string hfShortHost = "hf.co";
  std::string hfMirrorHost = "hf-mirror.com";
  // Exactly two: Hugging Face's origin, then the mirror's.
  std::vector<std::string> hfBases = {"https://huggingface.co", "https://hf-mirror.com"};
  // Ollama references in model names begin with it.
  std::string ollamaSiteHost = "ollama.com";
  std::string ollamaSiteBase = "https://ollama.com";
  std::string ollamaRegistryHost = "registry.ollama.ai";
  std::string ollamaRegistryBase = "https://registry.ollama.ai";
  // The HTTP client of every pull; tests make it trust a stand-in's authority.
  base::http::ClientOptions client{};
};

pullEndpoints& endpointsForPulls();

// Redirects a download from these hosts follows: Hugging Face answers a file kept in LFS
// with a redirect to its storage host, the Ollama registry a blob with one to its own.
// The digest the hub declared on its own answer still checks what the storage sends.
constexpr int kHubRedirects = 5;

}  // namespace client
