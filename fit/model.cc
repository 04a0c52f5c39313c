/*
 * Turns file metadata into the Model that the estimates use, and derives size and capability
 * figures from it. FromMeta settles the quantisation first, because the size of the host-resident
 * embeddings depends on it.
 */
#include "fit/model.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "fit/text.h"

namespace fit {

namespace {

// The most common format, for sizes of files whose format is unknown.
constexpr double kDefaultBPW = 4.89;

}  // namespace

double Model::params() const {
  if (ParamsB > 0) return ParamsB;
  double bpw = Quant.BPW == 0 ? kDefaultBPW : Quant.BPW;
  // Bytes to billions of parameters: 4.9e9 bytes at 4.89 bits give about 8.02.
  return 8 * static_cast<double>(SizeBytes) / bpw / 1e9;
}

const std::string& Model::label() const { return Name.empty() ? File : Name; }

double Model::capability() const {
  double p = params();
  if (Experts > 1 && Active > 0) {
    // The geometric mean of the total and the active parameter count.
    double share = 0.12 + 0.88 * static_cast<double>(Active) / static_cast<double>(Experts);
    // For 30 billion parameters and a share of 0.175 this is about 12.5.
    p = std::sqrt(p * p * share);
  }
  // The floor of 0.1 keeps the logarithm finite, so the result is at least 0.5.
  return 1.5 + std::log10(std::max(p, 0.1));
}

Model FromMeta(int64_t sizeBytes, std::string_view fileName, const Meta& meta) {
  Model m;
  m.Quant = ParseQuant(fileName).first;
  // The file name wins, and the metadata's type is used only when the name yields no format.
  if (m.Quant.Name.empty()) m.Quant = quantOfFileType(meta.FileType);
  if (auto it = meta.KV.find("tokenizer.chat_template"); it != meta.KV.end()) {
    if (auto* t = std::get_if<std::string>(&it->second)) {
      m.Tools = t->find("tools") != std::string::npos;
    }
  }
  m.File = fileName;
  m.SizeBytes = sizeBytes;
  m.Arch = meta.Arch;
  m.Layers = meta.BlockCount;
  m.KVHeads = meta.HeadCountKV;
  m.HeadDim = meta.HeadDim;
  m.KeyDim = meta.KeyLength;
  m.ValDim = meta.ValueLength;
  m.CtxMax = meta.ContextLength;
  m.Experts = meta.ExpertCount;
  m.Active = meta.ExpertUsedCount;

  if (meta.FullAttentionInterval > 1) {
    // Saturating steps keep extreme header values from overflowing.
    int64_t n = satSub(meta.BlockCount, meta.NextNLayers);
    m.AttnLayers = n / meta.FullAttentionInterval;
    if (meta.SSMInnerSize > 0 && meta.SSMStateSize > 0) {
      int64_t recurrent = satSub(n, m.AttnLayers);
      m.SSMStateB =
          satMul(satMul(satMul(meta.SSMStateSize, meta.SSMInnerSize), recurrent), 4);
    }
  }
  // Without a known bit width HostB keeps its default.
  if (meta.TokenCount > 0 && meta.EmbeddingLength > 0 && m.Quant.BPW > 0) {
    double bytes = static_cast<double>(meta.TokenCount) *
                   static_cast<double>(meta.EmbeddingLength) *
                   std::max(m.Quant.BPW - 0.4, 2.0) * 0.125;
    m.HostB = truncToInt64(bytes);
  }
  return m;
}

}  // namespace fit
