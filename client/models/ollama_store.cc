// Ollama's model store, read in place: manifests four levels below "manifests" or
// "manifests-v2" (registry host, namespace, model, tag) naming blobs in "blobs".
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"
#include "client/models/local_model.h"
#include "client/models/ollama.h"

namespace client {
namespace {

// 4 MiB. The size is checked before reading, so a larger file is never loaded into memory.
constexpr int64_t kMaxManifest = 4 << 20;
// Layers of other media types, such as templates, are passed over.
constexpr const char* kWeights = "application/vnd.ollama.image.model";

// In no fixed order. A path that cannot be opened as a folder gives no names, so `below` simply
// ends at a missing folder or at a plain file that lies too high in the tree.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// Every path `levels` below `dir`.
void below(const std::string& dir, int levels, std::vector<std::string>& out) {
  for (const std::string& name : entries(dir)) {
    const std::string path = base::fs::Join(dir, name);
    if (levels == 1) {
      // Taken without looking at its type; addManifest drops what is not a regular file.
      out.push_back(path);
    } else {
      below(path, levels - 1, out);
    }
  }
}

// The hex part of "sha256:<64 hex>", or empty.
std::string digestHex(const nlohmann::json& digest) {
  if (!digest.is_string()) return "";
  const std::string& d = digest.get_ref<const std::string&>();
  // Exactly 71 characters: the 7 of the prefix and 64 digits.
  if (!d.starts_with("sha256:") || d.size() != 7 + 64) return "";
  const std::string hex = d.substr(7);
  // The cast matters because isxdigit is undefined for negative values. Upper-case digits pass and
  // are returned as written, since the blob is looked up under that spelling.
  if (!std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); })) return "";
  return hex;
}

// "model:tag" for the library namespace, else "namespace/model:tag", lower-cased.
std::string manifestName(const std::string& path) {
  std::vector<std::string> parts;
  size_t end = path.size();
  // Collects the last three parts from the end: ".../library/qwen3/8b" gives library, qwen3, 8b
  // and so "qwen3:8b". The registry host is not part of the name, so the same model from two hosts
  // gets one name. The path must hold at least three slashes, which the four levels of `below`
  // ensure.
  for (int i = 0; i < 3; ++i) {
    const auto slash = path.rfind('/', end - 1);
    parts.insert(parts.begin(), path.substr(slash + 1, end - slash - 1));
    end = slash;
  }
  const std::string name = parts[0] == "library" ? parts[1] + ":" + parts[2] : parts[0] + "/" + parts[1] + ":" + parts[2];
  return lowerASCII(name);
}

// Adds the models of one manifest to `out`. A manifest that is too large, unreadable or not a JSON
// object adds nothing and does not stop the scan of the others.
void addManifest(const std::string& store, const std::string& path, std::vector<LocalModel>& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxManifest) return;
  auto text = base::fs::ReadFile(path);
  if (!text) return;
  auto m = base::json::ParseLoose(*text);
  if (!m.is_object()) return;
  const std::string name = manifestName(path);
  auto layers = m.find("layers");
  const bool hasLayers = layers != m.end() && layers->is_array();
  auto runner = m.find("runner");
  if (runner != m.end() && runner->is_string() && runner->get<std::string>() == "mlx") {
    // Returns here so that an MLX manifest is not searched for GGUF weights.
    if (!mlxEnabled) return;
    auto config = m.find("config");
    if (config == m.end() || !config->is_object()) return;
    // An MLX model has no single weights file: it is identified by its config digest, File stays
    // empty and the size is the sum of its layers.
    const std::string hex = digestHex(config->value("digest", nlohmann::json()));
    if (hex.empty()) return;
    int64_t size = 0;
    if (hasLayers) {
      for (const auto& l : *layers) {
        if (l.is_object() && l.contains("size") && l["size"].is_number_integer()) size += l["size"].get<int64_t>();
      }
    }
    out.push_back({.Name = name, .Size = size, .Source = "ollama", .SHA256 = lowerASCII(hex), .Engine = "mlx"});
    return;
  }
  if (!hasLayers) return;
  for (const auto& l : *layers) {
    if (!l.is_object()) continue;
    auto type = l.find("mediaType");
    if (type == l.end() || !type->is_string() || type->get<std::string>() != kWeights) continue;
    const std::string hex = digestHex(l.value("digest", nlohmann::json()));
    if (hex.empty()) continue;
    const std::string blob = base::fs::Join(base::fs::Join(store, "blobs"), "sha256-" + hex);
    struct stat bs {};
    // A manifest may name a blob that is not on disk; such a layer is skipped.
    if (::stat(blob.c_str(), &bs) != 0 || !S_ISREG(bs.st_mode)) continue;
    // The size comes from the file itself, not from the manifest. Each usable weights layer adds a
    // record under the same name.
    out.push_back({.Name = name, .File = blob, .Size = int64_t(bs.st_size), .Source = "ollama", .SHA256 = lowerASCII(hex)});
  }
}

}  // namespace

std::vector<LocalModel> ollamaModels(const std::string& ollamaDir) {
  if (ollamaDir.empty()) return {};
  std::vector<std::string> paths;
  below(base::fs::Join(ollamaDir, "manifests"), 4, paths);
  below(base::fs::Join(ollamaDir, "manifests-v2"), 4, paths);
  // Makes the result independent of the folder order. As '-' sorts before '/', the paths of
  // "manifests-v2" come before those of "manifests", so its entry wins where the first of two
  // equal names is kept.
  std::sort(paths.begin(), paths.end());
  std::vector<LocalModel> out;
  for (const std::string& path : paths) addManifest(ollamaDir, path, out);
  return out;
}

}  // namespace client
