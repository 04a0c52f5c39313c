// Writes GGUF files (container version 3, little-endian): metadata pairs in the order
// added, then tensor descriptions and F32 tensor data, each tensor aligned to
// "general.alignment" (32, written as the first pair).
//
//   testmodel::GGUFWriter w;
//   w.text("general.architecture", "llama").u32("llama.block_count", 2);
//   w.tensor("output_norm.weight", {64}, std::vector<float>(64, 1.0f));
//   std::string bytes = w.bytes();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testmodel {

class GGUFWriter {
 public:
  static constexpr uint32_t kAlignment = 32;

  GGUFWriter();

  GGUFWriter& text(const std::string& key, const std::string& v);
  GGUFWriter& u32(const std::string& key, uint32_t v);
  GGUFWriter& f32(const std::string& key, float v);
  GGUFWriter& boolean(const std::string& key, bool v);
  GGUFWriter& texts(const std::string& key, const std::vector<std::string>& v);
  GGUFWriter& f32s(const std::string& key, const std::vector<float>& v);
  GGUFWriter& i32s(const std::string& key, const std::vector<int32_t>& v);
  // An F32 tensor; dims innermost first, their product the number of values.
  GGUFWriter& tensor(const std::string& name, const std::vector<uint64_t>& dims, const std::vector<float>& data);

  std::string bytes() const;

 private:
  void key(const std::string& k, uint32_t type);

  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    std::vector<float> data;
  };
  std::string kv_;
  uint64_t kvCount_ = 0;
  std::vector<Tensor> tensors_;
};

}  // namespace testmodel
