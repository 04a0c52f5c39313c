#include "testing/test_model/tiny_llama.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "testing/test_model/gguf_writer.h"

namespace testmodel {

namespace {

// The tokenizer's piece types.
enum : int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

const std::string kSpace = "\xE2\x96\x81";  // "▁", the SPM word start

struct Vocab {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;

  void add(const std::string& t, float score, int32_t type) {
    tokens.push_back(t);
    scores.push_back(score);
    types.push_back(type);
  }
};

Vocab vocab() {
  Vocab v;
  v.add("<unk>", 0, kUnknown);
  v.add("<s>", 0, kControl);
  v.add("</s>", 0, kControl);
  for (int b = 0; b < 256; ++b) v.add(fmt::format("<0x{:02X}>", b), 0, kByte);
  v.add(kSpace, -1, kNormal);
  v.add(".", -1, kNormal);
  // SPM merges two neighbouring pieces only when their join is a piece too, so each word
  // comes with every prefix from "▁" plus its first letter on; longer ones score higher.
  std::vector<std::string> seen;
  for (const char* w : {"The", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog"}) {
    const std::string word = w;
    for (size_t n = 1; n <= word.size(); ++n) {
      const std::string piece = kSpace + word.substr(0, n);
      bool dup = false;
      for (const auto& s : seen) dup = dup || s == piece;
      if (dup) continue;
      seen.push_back(piece);
      v.add(piece, -10.0f + float(n), kNormal);
    }
  }
  return v;
}

// splitmix64: fixed across compilers and libraries, unlike the standard distributions.
struct Random {
  uint64_t s;
  float next(float scale) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return scale * (float(double(z >> 11) / double(1ull << 53)) * 2.0f - 1.0f);
  }
  std::vector<float> values(uint64_t n, uint64_t fanIn) {
    const float scale = 1.0f / std::sqrt(float(fanIn));
    std::vector<float> out(n);
    for (auto& f : out) f = next(scale);
    return out;
  }
};

const char* const kChatTemplate =
    "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

}  // namespace

int TinyLlamaTokenCount() { return int(vocab().tokens.size()); }

std::string TinyLlama(const TinyLlamaOptions& opt) {
  const Vocab v = vocab();
  const uint64_t n = kEmbedding, ff = kFeedForward, nv = v.tokens.size();
  GGUFWriter w;
  w.text("general.architecture", "llama")
      .text("general.name", "tembra tiny llama")
      .u32("general.file_type", 0)
      .u32("llama.context_length", opt.ContextLength)
      .u32("llama.embedding_length", kEmbedding)
      .u32("llama.block_count", opt.Blocks)
      .u32("llama.feed_forward_length", kFeedForward)
      .u32("llama.attention.head_count", kHeads)
      .u32("llama.attention.head_count_kv", kHeads)
      .u32("llama.rope.dimension_count", kEmbedding / kHeads)
      .f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  // Declared pooling makes the model an embedding model to the client.
  if (opt.Pooling > 0) w.u32("llama.pooling_type", opt.Pooling);
  w.text("tokenizer.ggml.model", "llama")
      .texts("tokenizer.ggml.tokens", v.tokens)
      .f32s("tokenizer.ggml.scores", v.scores)
      .i32s("tokenizer.ggml.token_type", v.types)
      .u32("tokenizer.ggml.bos_token_id", 1)
      .u32("tokenizer.ggml.eos_token_id", 2)
      .u32("tokenizer.ggml.unknown_token_id", 0)
      .text("tokenizer.chat_template", kChatTemplate);

  Random r{opt.Seed};
  const std::vector<float> ones(n, 1.0f);
  w.tensor("token_embd.weight", {n, nv}, r.values(n * nv, n));
  w.tensor("output_norm.weight", {n}, ones);
  w.tensor("output.weight", {n, nv}, r.values(n * nv, n));
  for (uint32_t b = 0; b < opt.Blocks; ++b) {
    const std::string blk = fmt::format("blk.{}.", b);
    w.tensor(blk + "attn_norm.weight", {n}, ones);
    w.tensor(blk + "attn_q.weight", {n, n}, r.values(n * n, n));
    w.tensor(blk + "attn_k.weight", {n, n}, r.values(n * n, n));
    w.tensor(blk + "attn_v.weight", {n, n}, r.values(n * n, n));
    w.tensor(blk + "attn_output.weight", {n, n}, r.values(n * n, n));
    w.tensor(blk + "ffn_norm.weight", {n}, ones);
    w.tensor(blk + "ffn_gate.weight", {n, ff}, r.values(n * ff, n));
    w.tensor(blk + "ffn_up.weight", {n, ff}, r.values(n * ff, n));
    w.tensor(blk + "ffn_down.weight", {ff, n}, r.values(ff * n, ff));
  }
  return w.bytes();
}

}  // namespace testmodel
