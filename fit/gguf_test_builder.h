// Writes GGUF headers for the tests and the fuzz seeds, so that fixtures are made in code
// rather than downloaded. Pairs are written in the order they are added; the pair count is
// the number of pairs unless set on purpose to something else.
//
//   std::string bytes = fit::testing::GGUFBuilder()
//                           .text("general.architecture", "llama")
//                           .u32("llama.block_count", 32)
//                           .bytes();
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fit::testing {

enum GGUFType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6,
  kBool = 7, kText = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

inline std::string le(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::string ggufText(const std::string& s) { return le(s.size(), 8) + s; }

inline size_t ggufSize(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    default: return 8;
  }
}

class GGUFBuilder {
 public:
  explicit GGUFBuilder(uint32_t version = 3) : version_(version) {}

  GGUFBuilder& magic(std::string m) { magic_ = std::move(m); return *this; }
  GGUFBuilder& pairCount(uint64_t n) { pairCount_ = n; return *this; }

  // A pair whose value bytes after the type are given as they are.
  GGUFBuilder& raw(const std::string& key, uint32_t type, const std::string& payload) {
    body_ += ggufText(key) + le(type, 4) + payload;
    ++pairs_;
    return *this;
  }

  GGUFBuilder& text(const std::string& key, const std::string& v) {
    return raw(key, kText, ggufText(v));
  }
  GGUFBuilder& u8(const std::string& key, uint8_t v) { return raw(key, kU8, le(v, 1)); }
  GGUFBuilder& i8(const std::string& key, int8_t v) {
    return raw(key, kI8, le(static_cast<uint8_t>(v), 1));
  }
  GGUFBuilder& u16(const std::string& key, uint16_t v) { return raw(key, kU16, le(v, 2)); }
  GGUFBuilder& i16(const std::string& key, int16_t v) {
    return raw(key, kI16, le(static_cast<uint16_t>(v), 2));
  }
  GGUFBuilder& u32(const std::string& key, uint32_t v) { return raw(key, kU32, le(v, 4)); }
  GGUFBuilder& i32(const std::string& key, int32_t v) {
    return raw(key, kI32, le(static_cast<uint32_t>(v), 4));
  }
  GGUFBuilder& u64(const std::string& key, uint64_t v) { return raw(key, kU64, le(v, 8)); }
  GGUFBuilder& i64(const std::string& key, int64_t v) {
    return raw(key, kI64, le(static_cast<uint64_t>(v), 8));
  }
  GGUFBuilder& f32(const std::string& key, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return raw(key, kF32, le(bits, 4));
  }
  GGUFBuilder& f64(const std::string& key, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return raw(key, kF64, le(bits, 8));
  }
  GGUFBuilder& boolean(const std::string& key, bool v) { return raw(key, kBool, le(v, 1)); }

  // A list of numbers of one fixed-size element type, each written by its bit pattern.
  GGUFBuilder& array(const std::string& key, uint32_t elemType, const std::vector<int64_t>& v) {
    std::string payload = le(elemType, 4) + le(v.size(), 8);
    for (int64_t e : v) payload += le(static_cast<uint64_t>(e), ggufSize(elemType));
    return raw(key, kArray, payload);
  }
  GGUFBuilder& textArray(const std::string& key, const std::vector<std::string>& v) {
    std::string payload = le(kText, 4) + le(v.size(), 8);
    for (const std::string& s : v) payload += ggufText(s);
    return raw(key, kArray, payload);
  }
  // An array header that claims `count` elements, followed by `payload` only.
  GGUFBuilder& arrayHeader(const std::string& key, uint32_t elemType, uint64_t count,
                           const std::string& payload = "") {
    return raw(key, kArray, le(elemType, 4) + le(count, 8) + payload);
  }

  std::string bytes() const {
    return magic_ + le(version_, 4) + le(tensors_, 8) + le(pairCount_.value_or(pairs_), 8) +
           body_;
  }

 private:
  std::string magic_ = "GGUF";
  uint32_t version_;
  uint64_t tensors_ = 291;
  std::optional<uint64_t> pairCount_;
  uint64_t pairs_ = 0;
  std::string body_;
};

// A llama-like header: what a common dense model file carries.
inline GGUFBuilder llamaFixture(uint32_t version = 3) {
  GGUFBuilder b(version);
  b.text("general.architecture", "llama")
      .text("general.name", "Meta Llama 3.1 8B Instruct")
      .text("general.size_label", "8B")
      .u32("general.file_type", 15)
      .u32("llama.block_count", 32)
      .u32("llama.context_length", 131072)
      .u32("llama.embedding_length", 4096)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", 8)
      .f32("llama.rope.freq_base", 500000)
      .array("tokenizer.ggml.token_type", kI32, {1, 1, 3})
      .textArray("tokenizer.ggml.tokens", {"<s>", "</s>", "hello"})
      .text("tokenizer.chat_template", "{% if tools %}...{% endif %}");
  return b;
}

// A model that mixes full-attention and recurrent layers, with a next-token layer.
inline GGUFBuilder hybridFixture() {
  GGUFBuilder b;
  b.text("general.architecture", "qwen3next")
      .u32("general.file_type", 7)
      .u32("qwen3next.block_count", 49)
      .u32("qwen3next.nextn_predict_layers", 1)
      .u32("qwen3next.full_attention_interval", 4)
      .u32("qwen3next.ssm.inner_size", 4096)
      .u32("qwen3next.ssm.state_size", 128)
      .u32("qwen3next.expert_count", 512)
      .u32("qwen3next.expert_used_count", 10)
      .u32("qwen3next.attention.key_length", 256)
      .array("qwen3next.attention.head_count_kv", kU32, {0, 0, 0, 2});
  return b;
}

// Every value type and every array element type once.
inline GGUFBuilder everyTypeFixture() {
  GGUFBuilder b(2);
  b.u8("u8", 1).i8("i8", -1).u16("u16", 2).i16("i16", -2).u32("u32", 3).i32("i32", -3)
      .u64("u64", 4).i64("i64", -4).f32("f32", 0.5f).f64("f64", 0.25).boolean("bool", true)
      .text("text", "t");
  for (uint32_t t : {kU8, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kU64, kI64, kF64}) {
    b.array("array." + std::to_string(t), t, {1, 2});
  }
  b.textArray("array.text", {"a", ""});
  return b;
}

// The headers the tests and the fuzzers start from, by name.
inline std::vector<std::pair<std::string, std::string>> namedFixtures() {
  return {
      {"llama-v3", llamaFixture().bytes()},
      {"llama-v2", llamaFixture(2).bytes()},
      {"hybrid", hybridFixture().bytes()},
      {"every-type", everyTypeFixture().bytes()},
      {"long-texts", GGUFBuilder()
                         .text("tokenizer.chat_template", std::string(4097, 't'))
                         .text(std::string(4097, 'k'), "v")
                         .array("long.list", kU8, std::vector<int64_t>(4097, 1))
                         .bytes()},
      {"empty", GGUFBuilder().bytes()},
  };
}

}  // namespace fit::testing
