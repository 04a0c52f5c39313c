/*
 * Holds the table of built-in bundles and turns typed text into a list of files to pull.
 * resolveBundle picks one tier, by a named quantisation or else by memory, and joins it with the
 * files shared by all tiers; bundleDest says where a file of that list lies on disk. The table is
 * one mutable object per process, built on first use.
 */
#include "client/bundles/bundles.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.h"
#include "base/strings.h"
#include "client/models/local_model.h"
#include "client/pull/hf_tree.h"

namespace client {
namespace {

constexpr int64_t kGiBytes = 1073741824;
constexpr std::string_view kMiniMaxRepo = "unsloth/MiniMax-H3-GGUF";
// The LoRA lives in a personal account's repository. No file pins its digest: each is
// checked against the one its repository declares.
constexpr std::string_view kLoraRepo = "Kijai/MiniMax-H3-Turbo-Lora";
constexpr std::string_view kNoDigest = "";

// `size` must be the exact byte count, because a file is taken as present only when its length
// equals it.
bundleFile row(std::string_view repo, std::string_view file, std::string_view kind, int64_t size) {
  return {.Repo = std::string(repo), .File = std::string(file), .Kind = std::string(kind),
          .SHA256 = std::string(kNoDigest), .Size = size};
}

std::map<std::string, bundleDef> builtIn() {
  std::map<std::string, bundleDef> t;
  // Tiers must stay in falling order, as the first that fits is taken. Below 48 GB the set is five
  // files with 36231642048 bytes in all.
  t["minimax-h3"] = bundleDef{
      .What = "MiniMax H3 首尾帧出视频（带声音），给 ComfyUI 用。按内存选量化：96 GB 以上 Q8_0，48 GB 以上 Q5_0，其余 Q4_K",
      .Tiers = {{96 * kGiBytes, {row(kMiniMaxRepo, "minimax_h3_fl2va_pruned-Q8_0.gguf", "diffusion_models", 21437786208)}},
                {48 * kGiBytes, {row(kMiniMaxRepo, "minimax_h3_fl2va_pruned-Q5_0.gguf", "diffusion_models", 13923170400)}},
                {0, {row(kMiniMaxRepo, "minimax_h3_fl2va_pruned-Q4_K.gguf", "diffusion_models", 11420663904)}}},
      .Base = {row(kMiniMaxRepo, "qwen3vl_32b_minimax_h3-Q4_K_M.gguf", "text_encoders", 18218065024),
               row(kMiniMaxRepo, "vae/minimax_h3_video_vae_fp16.safetensors", "vae", 5207808496),
               row(kMiniMaxRepo, "vae/minimax_h3_audio_vae_fp32.safetensors", "vae", 605254808),
               row(kLoraRepo, "minimax_h3_turbo_v4_step600_ema.safetensors", "loras", 779849816)}};
  return t;
}

// Works on copies, so a caller may change the result without touching the table. The tier's files
// come first and are pulled first.
std::vector<bundleFile> withBase(const std::vector<bundleFile>& tier, const bundleDef& def) {
  std::vector<bundleFile> out = tier;
  out.insert(out.end(), def.Base.begin(), def.Base.end());
  return out;
}

}  // namespace

std::map<std::string, bundleDef>& bundleDefs() {
  static std::map<std::string, bundleDef> t = builtIn();
  return t;
}

std::string bundleBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Result<bundleChoice> resolveBundle(std::string_view text, int64_t totalRAM) {
  const std::string typed = lowerASCII(std::string(base::TrimSpace(text)));
  const size_t colon = typed.find(':');
  // Only the first colon splits. Without one, substr up to npos keeps the whole text as the name;
  // "minimax-h3:" gives an empty quantisation and falls through to the choice by memory.
  const std::string name = typed.substr(0, colon);
  const std::string quant = colon == std::string::npos ? "" : typed.substr(colon + 1);

  const auto it = bundleDefs().find(name);
  if (it == bundleDefs().end()) return bundleChoice{};
  const bundleDef& def = it->second;

  if (!quant.empty()) {
    // Only tier files are searched, so "q4_k_m", found in a shared file's name, is not a choice.
    // Memory plays no part here. If nothing matches, the labels gathered in table order fill the
    // message.
    std::vector<std::string> labels;
    for (const bundleTier& tier : def.Tiers) {
      for (const bundleFile& f : tier.Files) {
        labels.push_back(lowerASCII(quantOf(f.File)));
        if (labels.back() == quant) return bundleChoice{.named = true, .files = withBase(tier.Files, def)};
      }
    }
    return base::Errorf("{} 没有 {} 这个量化，可以选：{}", name, quant, fmt::join(labels, "、"));
  }
  for (const bundleTier& tier : def.Tiers) {
    if (tier.MinRAM <= totalRAM) return bundleChoice{.named = true, .files = withBase(tier.Files, def)};
  }
  // Reached when no tier fits, as in a bundle without tiers.
  return bundleChoice{.named = true, .files = def.Base};
}

// Folders inside the repository are dropped: Kind "vae" with File "vae/x" gives root/models/vae/x.
// Two files of one Kind therefore need different base names.
std::string bundleDest(const std::string& root, const bundleFile& f) {
  return base::fs::Join(base::fs::Join(base::fs::Join(root, "models"), f.Kind), bundleBaseName(f.File));
}

}  // namespace client
