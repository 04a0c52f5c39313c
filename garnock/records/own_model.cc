// The entry rules of an owner's own model, shared by the node that loads its owner's file
// and the controller that takes the node's report.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/strconv.h"
#include "garnock/records/records.h"

namespace garnock {
namespace {

constexpr int64_t kMaxOwnCtx = int64_t(1) << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

base::Result<void> OwnModel::check() const {
  static const RE2 name("^[a-z0-9][a-z0-9._:-]{0,63}$");
  if (!RE2::FullMatch(Name, name)) {
    return base::Errorf("model name {}: use 1–64 lowercase letters, digits and . _ : -", base::Quote(Name));
  }
  if (File.empty() || File == "." || File == ".." || File.find_first_of("/\\") != std::string::npos) {
    return base::Errorf("model {}: file must be a bare file name", Name);
  }
  if (!endsWith(lower(File), ".gguf")) return base::Errorf("model {}: only .gguf files for now", Name);
  if (Size <= 0) return base::Errorf("model {}: size missing", Name);
  // Unsigned, so a negative length fails as well.
  if (uint64_t(Ctx) > uint64_t(kMaxOwnCtx)) return base::Errorf("model {}: ctx out of range", Name);
  if (!(Discount >= 0 && Discount <= 1)) return base::Errorf("model {}: discount must be between 0 and 1", Name);
  auto digest = base::HexDecode(SHA256);
  if (!digest || digest->size() != 32 || SHA256 != lower(SHA256)) {
    return base::Errorf("model {}: sha256 must be 64 lowercase hex digits", Name);
  }
  return base::Ok();
}

}  // namespace garnock
