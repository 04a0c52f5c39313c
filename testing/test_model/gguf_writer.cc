#include "testing/test_model/gguf_writer.h"

#include <cstring>
#include <cstdio>
#include <cstdlib>

namespace testmodel {

namespace {

enum : uint32_t { kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7, kString = 8, kArray = 9 };
constexpr uint32_t kTypeF32 = 0;  // the tensor type

template <typename T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the writer runs on little-endian x86-64 only
  out.append(b, sizeof(T));
}

void putText(std::string& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  out += s;
}

void pad(std::string& out, size_t align) { out.append((align - out.size() % align) % align, '\0'); }

}  // namespace

GGUFWriter::GGUFWriter() { u32("general.alignment", kAlignment); }

void GGUFWriter::key(const std::string& k, uint32_t type) {
  putText(kv_, k);
  put<uint32_t>(kv_, type);
  ++kvCount_;
}

GGUFWriter& GGUFWriter::text(const std::string& k, const std::string& v) {
  key(k, kString);
  putText(kv_, v);
  return *this;
}

GGUFWriter& GGUFWriter::u32(const std::string& k, uint32_t v) {
  key(k, kU32);
  put(kv_, v);
  return *this;
}

GGUFWriter& GGUFWriter::f32(const std::string& k, float v) {
  key(k, kF32);
  put(kv_, v);
  return *this;
}

GGUFWriter& GGUFWriter::boolean(const std::string& k, bool v) {
  key(k, kBool);
  put<uint8_t>(kv_, v ? 1 : 0);
  return *this;
}

GGUFWriter& GGUFWriter::texts(const std::string& k, const std::vector<std::string>& v) {
  key(k, kArray);
  put<uint32_t>(kv_, kString);
  put<uint64_t>(kv_, v.size());
  for (const auto& s : v) putText(kv_, s);
  return *this;
}

GGUFWriter& GGUFWriter::f32s(const std::string& k, const std::vector<float>& v) {
  key(k, kArray);
  put<uint32_t>(kv_, kF32);
  put<uint64_t>(kv_, v.size());
  for (float f : v) put(kv_, f);
  return *this;
}

GGUFWriter& GGUFWriter::i32s(const std::string& k, const std::vector<int32_t>& v) {
  key(k, kArray);
  put<uint32_t>(kv_, kI32);
  put<uint64_t>(kv_, v.size());
  for (int32_t i : v) put(kv_, i);
  return *this;
}

GGUFWriter& GGUFWriter::tensor(const std::string& name, const std::vector<uint64_t>& dims,
                               const std::vector<float>& data) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  if (dims.empty() || n != data.size()) {
    // A maker that asks for this has a fault of its own; no file is better than a wrong one.
    std::fprintf(stderr, "gguf tensor %s: dims do not fit data\n", name.c_str());
    std::abort();
  }
  tensors_.push_back({name, dims, data});
  return *this;
}

std::string GGUFWriter::bytes() const {
  std::string out = "GGUF";
  put<uint32_t>(out, 3);
  put<uint64_t>(out, tensors_.size());
  put<uint64_t>(out, kvCount_);
  out += kv_;
  uint64_t offset = 0;
  for (const auto& t : tensors_) {
    putText(out, t.name);
    put<uint32_t>(out, uint32_t(t.dims.size()));
    for (uint64_t d : t.dims) put(out, d);
    put<uint32_t>(out, kTypeF32);
    put(out, offset);
    offset += t.data.size() * sizeof(float);
    offset += (kAlignment - offset % kAlignment) % kAlignment;
  }
  pad(out, kAlignment);
  for (const auto& t : tensors_) {
    out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
    pad(out, kAlignment);
  }
  return out;
}

}  // namespace testmodel
