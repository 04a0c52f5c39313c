// Turning what a user typed for a pull into a plan: a library name, an Ollama reference
// or a Hugging Face reference, tried in that order.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "client/pull/endpoints.h"
#include "client/pull/hf_tree.h"
#include "client/pull/hub_digest.h"
#include "client/pull/library.h"
#include "client/pull/model_ref.h"

namespace client {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

asset hfAsset(const std::vector<std::string>& bases, const std::string& repo, const std::string& path,
              const std::string& sha, int64_t size) {
  asset a{.URL = "", .SHA256 = sha, .Size = size};
  for (const std::string& b : bases) {
    std::string url = b + "/" + repo + "/resolve/main/" + path;
    if (a.URL.empty()) {
      a.URL = std::move(url);
    } else {
      a.Mirrors.push_back(std::move(url));
    }
  }
  return a;
}

std::string unrecognised(std::string_view name) {
  const pullEndpoints& e = endpointsForPulls();
  std::vector<std::string> names;
  for (const auto& [key, row] : libraryModels()) names.push_back(key);  // the map keeps byte order
  return fmt::format("不认识的模型名 {}：可以用 {}，Hugging Face 上任何 GGUF 仓库：{}/<作者>/<仓库>[:<量化>]，或 Ollama 的模型：{}/<作者或 library>/<名字>:<标签>",
                     base::Quote(name), fmt::join(names, "、"), e.hfShortHost, e.ollamaSiteHost);
}

}  // namespace

base::Result<pullPlan> resolvePull(const base::Context& ctx, base::http::Client& http, std::string_view name,
                                   const hubNotice& notice) {
  const pullEndpoints& e = endpointsForPulls();
  const std::string key = lower(base::TrimSpace(name));
  if (auto row = libraryModels().find(key); row != libraryModels().end()) {
    const libEntry& lib = row->second;
    // The listing tells which base answers and, for a file this build does not pin, the
    // digest the hub declares; a row is never downloaded unchecked.
    auto tree = hfTree(ctx, http, lib.Repo, notice);
    const std::vector<std::string> bases = hfBaseOrder(tree ? tree->base : "");
    // A repository that moved is fetched under its new name.
    const std::string repo = tree ? tree->repo : lib.Repo;
    auto sha = checkedDigest(ctx, http, tree, {.Repo = lib.Repo, .Path = lib.File, .SHA256 = lib.SHA256, .Size = lib.Size},
                             notice);
    if (!sha) return sha.error();
    pullPlan plan{.Name = key,
                  .From = e.hfShortHost + "/" + repo + "/" + lib.File,
                  .Main = hfAsset(bases, repo, lib.File, *sha, lib.Size)};
    if (const libEntry* p = lib.MMProj.get()) {
      // A projector lies in its model's repository, whose listing is at hand.
      const auto projTree = p->Repo == lib.Repo ? tree : hfTree(ctx, http, p->Repo, notice);
      auto projSHA = checkedDigest(ctx, http, projTree, {.Repo = p->Repo, .Path = p->File, .SHA256 = p->SHA256, .Size = p->Size},
                                   notice);
      if (!projSHA) return projSHA.error();
      plan.MMProj = hfAsset(bases, projTree ? projTree->repo : p->Repo, p->File, *projSHA, p->Size);
    }
    return plan;
  }

  bool isOllama = false;
  auto ollama = resolveOllama(ctx, http, name, isOllama);
  if (isOllama) return ollama;

  const RE2 hfRef(fmt::format(R"(({}|{})/([A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*)(?::([A-Za-z0-9._-]+))?)",
                                     RE2::QuoteMeta(e.hfShortHost), RE2::QuoteMeta(e.hfHost)));
  const std::string typed(base::TrimSpace(name));
  std::string host, repo, tag;
  if (!RE2::FullMatch(typed, hfRef, &host, &repo, &tag)) return base::Error(unrecognised(name), ErrUnknownModel);
  auto tree = hfTree(ctx, http, repo, notice);
  if (!tree) return tree.error();
  // The model keeps the name it was asked by; its files come from the repository's new name.
  const std::string asked = repo;
  repo = tree->repo;
  auto pick = pickGGUF(tree->files, tag);
  if (!pick) return base::Wrapf(pick.error(), "{}：{}", repo, pick.error().message());
  const hfFile& first = pick->files.front();
  const std::string label = tag.empty() ? quantOf(first.Path) : tag;
  const std::vector<std::string> bases = hfBaseOrder(tree->base);
  pullPlan plan{.Name = lower(e.hfShortHost + "/" + asked + ":" + label),
                .From = e.hfShortHost + "/" + repo + "/" + first.Path,
                .Main = hfAsset(bases, repo, first.Path, first.SHA256, first.Size)};
  for (size_t i = 1; i < pick->files.size(); ++i) {
    const hfFile& f = pick->files[i];
    plan.Parts.push_back(hfAsset(bases, repo, f.Path, f.SHA256, f.Size));
  }
  if (pick->projector) {
    plan.MMProj = hfAsset(bases, repo, pick->projector->Path, pick->projector->SHA256, pick->projector->Size);
  }
  return plan;
}

}  // namespace client
