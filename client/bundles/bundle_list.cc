/*
 * Turns pasted text into a list of files to fetch and then completes that list from the
 * repositories' listings. parseBundleList works line by line and carries the current repository
 * forward, with guessKind filling in a folder the line does not name. fillBundleList fetches each
 * repository's listing once and lets pickListed match the names, falling back on quantNeighbours
 * when a file is absent. Both steps stop at the first error and return no partial list.
 */
#include "client/bundles/bundle_list.h"

#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "client/models/local_model.h"
#include "client/pull/endpoints.h"

namespace client {
namespace {

// The host names are read once, at the first call, so a later change of the endpoints does not
// reach this pattern. Without the optional host part, "huggingface.co/Comfy-Org/flux_text" would
// give "huggingface.co/Comfy-Org" as the repository.
const RE2& repoPattern() {
  static const RE2 re(fmt::format(R"((?:(?:{}|{})/)?\b([A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*)\b)",
                                  RE2::QuoteMeta(endpointsForPulls().hfHost),
                                  RE2::QuoteMeta(endpointsForPulls().hfShortHost)));
  return re;
}

// Slashes belong to the match, so a folder inside the repository stays in the path. Extensions
// match in lower case only.
const RE2& filePattern() {
  static const RE2 re(R"(([A-Za-z0-9._/-]+\.(?:gguf|safetensors|pt|pth|ckpt|bin)\b))");
  return re;
}

const RE2& folderPattern() {
  static const RE2 re(R"(models/([a-z_]+))");
  return re;
}

void replaceEvery(std::string& s, std::string_view what, std::string_view with) {
  // An empty `what` is found at each position, so the loop would never end. Searching on after the
  // inserted text keeps a replacement that contains `what` from being replaced again.
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

base::Result<std::vector<bundleFile>> parseBundleList(std::string_view text) {
  std::vector<bundleFile> out;
  std::string repo;
  for (std::string_view line : base::Split(text, "\n")) {
    std::vector<std::string> found;
    re2::StringPiece rest(line.data(), line.size());
    std::string match;
    while (RE2::FindAndConsume(&rest, filePattern(), &match)) found.push_back(match);

    // File paths and "models/<folder>" look like "owner/name" too, so both are blanked before the
    // search for a repository. In "vae/x.safetensors" the owner would otherwise be "vae". A space
    // keeps the neighbouring words apart.
    std::string work(line);
    for (const std::string& f : found) replaceEvery(work, f, " ");
    RE2::GlobalReplace(&work, folderPattern(), " ");
    if (std::string r; RE2::PartialMatch(work, repoPattern(), &r)) repo = r;

    std::string folder;
    (void)RE2::PartialMatch(line, folderPattern(), &folder);

    for (const std::string& f : found) {
      if (f.starts_with("models/")) continue;  // where a file goes, not a file to fetch
      if (repo.empty()) return base::Errorf("{} 前面没有写是哪个仓库（作者/仓库名）", f);
      out.push_back({.Repo = repo, .File = f, .Kind = folder.empty() ? guessKind(f) : folder});
    }
  }
  if (out.empty()) return base::Error("清单里没找到模型文件（.gguf、.safetensors…）");
  return out;
}

std::string guessKind(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The order of the tests below matters: "lora_vae.pt" contains both words and goes to "loras".
  std::string name = path.empty() ? "." : lowerASCII(bundleBaseName(path));
  auto has = [&](std::string_view w) { return name.find(w) != std::string::npos; };
  if (has("lora")) return "loras";
  if (has("vae")) return "vae";
  if (has("text_encoder") || has("t5") || has("clip") || has("qwen") || has("umt5")) return "text_encoders";
  return "diffusion_models";
}

std::vector<std::string> quantNeighbours(std::string_view label) {
  std::string up(label);
  // The cast is needed because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : up) c = char(std::toupper((unsigned char)c));
  if (up.size() < 2 || up[0] != 'Q') return {};
  std::vector<std::string> out;
  // For "Q5_0" the digits are 5 and 4. The search goes one step down and never up, so a substitute
  // is not of a higher family.
  for (char d : {up[1], char(up[1] - 1)}) {
    for (std::string_view tail : {"_K_M", "_K", "_K_S", "_0", "_1"}) out.push_back("Q" + std::string(1, d) + std::string(tail));
  }
  return out;
}

std::optional<hfFile> pickListed(const std::vector<hfFile>& listing, std::string_view wanted) {
  const std::string want = bundleBaseName(wanted);
  // An exact path and a matching base name count alike, so the first such entry in listing order
  // wins.
  for (const hfFile& f : listing) {
    if (f.Path == wanted || bundleBaseName(f.Path) == want) return f;
  }
  const std::string label = quantOf(want);
  if (label == "latest") return std::nullopt;
  // The label is located without regard to case, but the prefix keeps its own: "model-Q5_K_M.gguf"
  // gives "model-".
  const size_t at = lowerASCII(want).find(lowerASCII(label));
  const std::string prefix = want.substr(0, at);
  // Neighbours form the outer loop, so their order of preference decides and not the order of the
  // listing.
  for (const std::string& n : quantNeighbours(label)) {
    for (const hfFile& f : listing) {
      const std::string name = bundleBaseName(f.Path);
      if (name.starts_with(prefix) && quantOf(name) == n) return f;  // both upper case
    }
  }
  return std::nullopt;
}

base::Result<std::vector<bundleFile>> fillBundleList(const base::Context& ctx, base::http::Client& http,
                                                     std::vector<bundleFile> files) {
  // Keeps one listing per repository for this call, so several files from the same one do not
  // fetch it again.
  std::map<std::string, std::vector<hfFile>> listings;
  for (bundleFile& f : files) {
    auto known = listings.find(f.Repo);
    if (known == listings.end()) {
      auto tree = hfTree(ctx, http, f.Repo);
      if (!tree) return tree.error();
      known = listings.emplace(f.Repo, std::move(tree->files)).first;
    }
    const std::optional<hfFile> got = pickListed(known->second, f.File);
    if (!got) return base::Errorf("{} 里没有 {}", f.Repo, f.File);
    // Only a digest lets the download be checked; a file without one is never fetched.
    if (got->SHA256.empty()) return base::Errorf("{} 没有给出 sha256，没法校验，不下载", got->Path);
    // Both names are taken before File is overwritten. Comparing base names means that a file
    // found in another folder gets no note, while a substitute does.
    const std::string want = bundleBaseName(f.File), chosen = bundleBaseName(got->Path);
    if (chosen != want) f.Note = "仓库里没有 " + want + "，换成最接近的 " + chosen;
    f.File = got->Path;
    f.SHA256 = got->SHA256;
    f.Size = got->Size;
  }
  return files;
}

}  // namespace client
