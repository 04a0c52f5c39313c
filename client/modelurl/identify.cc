/*
 * Works out which base model a pasted reference belongs to and builds the pick for the pasted
 * model itself. `identify` sends Ollama references to the registry manifest and the GGUF header,
 * and others to the Hugging Face record and its tags. Errors stop the work, except that a failed
 * lookup of a second repository just leaves the base where it was. Notes for the person go into
 * the caller's result.
 */
#include "client/modelurl/identify.h"

#include <fmt/format.h>

#include "client/fetch/unreachable.h"
#include "client/modelurl/hf_api.h"
#include "client/modelurl/names.h"
#include "client/pull/endpoints.h"
#include "client/pull/model_ref.h"
#include "client/pull/pull_plan.h"

namespace client {
namespace {

std::string dashed(std::string s) {
  for (char& c : s) {
    if (c == ' ') c = '-';
  }
  return s;
}

// Only the tag is lowercased, so `want` must already be in lower case.
bool hasTag(const hfInfo& info, std::string_view want) {
  for (const std::string& t : info.Tags) {
    if (lowerText(t) == want) return true;
  }
  return false;
}

// The rest of the first tag "base_model:<kind>:…", or empty.
std::string baseModelTag(const hfInfo& info, std::string_view kind) {
  // The match is case-sensitive and needs the kind, so a plain "base_model:a/b" is passed over.
  const std::string prefix = "base_model:" + std::string(kind) + ":";
  for (const std::string& t : info.Tags) {
    if (t.starts_with(prefix)) return t.substr(prefix.size());
  }
  return "";
}

base::Result<identified> identifyOllama(const base::Context& ctx, base::http::Client& http, const fit::Machine& m,
                                        const std::string& repo, const std::string& tag) {
  auto man = olManifestOf(ctx, http, repo, tag);
  if (!man) return man.error();
  const pullEndpoints& ep = endpointsForPulls();
  auto head = ggufHead(ctx, http, ep.ollamaRegistryBase + "/v2/" + repo + "/blobs/" + man->model.Digest);
  if (!head) return base::Wrapf(head.error(), "读不了这个 Ollama 模型的文件头：{}", head.error().message());
  // The blob is read from the registry, but the name uses the site's host, as in
  // "<site>/library/qwen3:8b".
  urlPick p{.Name = ep.ollamaSiteHost + "/" + repo + ":" + tag, .Repo = repo + ":" + tag, .Source = "ollama"};
  p.Submitted = true;
  p.Size = head->SizeLabel;
  p.Dealigned = isDealigned(repo);
  p.Downloads = olPulls(ctx, http, repo);
  p.DlSpan = "all";
  // The header carries no file name, so one is made from the reference: library/qwen3 with tag 8b
  // gives "qwen3-8b.gguf".
  fit::Model model = fit::FromMeta(man->model.Size, lastSegment(repo) + "-" + tag + ".gguf", *head);
  model.Name = p.Name;
  if (man->projector) model.MmprojB = man->projector->Size;
  fitPick(p, m, {model});
  return identified{.base = olBaseName(repo, tag, *head), .submitted = std::move(p)};
}

base::Result<identified> identifyHF(const base::Context& ctx, base::http::Client& http, urlResult& res,
                                    const std::string& repo, const std::string& quant) {
  auto info = hfModelInfo(ctx, http, repo);
  // Tested first so that a connection failure keeps its own wording.
  if (!info && transportFailure(info.error())) return info.error();
  // "Not found" only when a host said so; a host that could not be asked says nothing.
  if (!info && info.error().is(ErrUnknownModel)) {
    return base::Wrapf(info.error(), "Hugging Face 上找不到 {}：{}", repo, info.error().message());
  }
  if (!info) return base::Wrapf(info.error(), "读不了 Hugging Face 上的 {}：{}", repo, info.error().message());
  const bool gguf = hasTag(*info, "gguf");
  std::string base = repo;
  if (gguf) {
    if (std::string q = baseModelTag(*info, "quantized"); !q.empty()) base = q;
  }
  if (isDealigned(base) || isDealigned(info->ID, info->Tags)) {
    std::optional<hfInfo> baseInfo;
    // The record already fetched is reused when the base is the pasted repository, which saves a
    // request.
    if (base == repo) {
      baseInfo = *info;
    } else if (auto got = hfModelInfo(ctx, http, base)) {
      baseInfo = std::move(*got);
    }
    if (baseInfo) {
      // One finetune step is followed, even if that model names a further base.
      if (std::string ft = baseModelTag(*baseInfo, "finetune"); !ft.empty()) base = ft;
    }
  }
  if (!gguf) {
    res.Notes.push_back("你贴的是原始权重（不是 GGUF 文件）；本机引擎用 GGUF，下面是同一模型的 GGUF 版本。");
    return identified{.base = base};
  }
  urlPick p{.Repo = info->ID, .Source = "hf"};
  p.Submitted = true;
  p.Size = sizeLabel(info->ID);
  // The base's name is the fallback when the repository's own name shows no size.
  if (p.Size.empty()) p.Size = sizeLabel(base);
  p.Quant = quant;
  p.Dealigned = isDealigned(info->ID, info->Tags);
  p.Downloads = info->Downloads;
  p.DlSpan = "30d";
  return identified{.base = base, .submitted = std::move(p)};
}

}  // namespace

// Any source other than "ollama" is taken as Hugging Face. That path ignores `m` and `tag`; the
// Ollama path ignores `res` and `quant`.
base::Result<identified> identify(const base::Context& ctx, base::http::Client& http, urlResult& res,
                                  const fit::Machine& m, const std::string& source, const std::string& repo,
                                  const std::string& quant, const std::string& tag) {
  if (source == "ollama") return identifyOllama(ctx, http, m, repo, tag);
  return identifyHF(ctx, http, res, repo, quant);
}

std::string olBaseName(const std::string& repo, const std::string& tag, const fit::Meta& head) {
  if (auto b = head.KV.find("general.basename"); b != head.KV.end()) {
    // Header values can hold other types, so a basename that is not text, or is empty, falls
    // through to the next choice.
    if (const auto* text = std::get_if<std::string>(&b->second); text != nullptr && !text->empty()) {
      std::string out = dashed(*text);
      if (!head.SizeLabel.empty()) out += "-" + head.SizeLabel;
      return out;
    }
  }
  if (!head.Name.empty()) return dashed(head.Name);
  return tag == "latest" ? lastSegment(repo) : lastSegment(repo) + "-" + tag;
}

}  // namespace client
