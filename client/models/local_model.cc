#include "client/models/local_model.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "fit/gguf.h"

namespace client {
namespace {

struct cachedHeader {
  int64_t size = 0;
  base::Result<ggufInfo> info;
};

std::mutex cacheMu;
std::map<std::string, cachedHeader>& cache() {
  static auto* c = new std::map<std::string, cachedHeader>;  // lives as long as the process
  return *c;
}

int64_t integer(const fit::Meta& meta, const std::string& key, int64_t absent) {
  auto it = meta.KV.find(key);
  if (it == meta.KV.end()) return absent;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
  return absent;
}

base::Result<ggufInfo> readHeader(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("open {}: cannot read the file", path);
  auto meta = fit::ReadGGUF(f);
  if (!meta) return meta.error();
  ggufInfo info;
  info.ContextLen = meta->ContextLength;
  info.Pooling = integer(*meta, meta->Arch + ".pooling_type", -1);
  return info;
}

}  // namespace

std::vector<LocalModel> scanLocalModels(const std::string&, const std::string&) { return {}; }

std::string defaultOllamaDir() {
  if (const char* env = std::getenv("OLLAMA_MODELS"); env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return base::fs::Join(base::fs::Join(home, ".ollama"), "models");
}

base::Result<ggufInfo> ggufOf(const LocalModel& model) {
  {
    std::lock_guard lock(cacheMu);
    auto it = cache().find(model.File);
    if (it != cache().end() && it->second.size == model.Size) return it->second.info;
  }
  base::Result<ggufInfo> info = readHeader(model.File);
  std::lock_guard lock(cacheMu);
  cache().insert_or_assign(model.File, cachedHeader{model.Size, info});
  return info;
}

}  // namespace client
