// The models a provider offers, as the repeatable "-model" flag reads them:
// name=upstream-id:tier[:family].
//
//   multiModel models;
//   fs.Var(models, "model", "a model to offer: ...");
//   // -model chat=org/m:beta:4:llama gives {chat, org/m:beta, 4, llama}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"

namespace garnock {

struct apiShareModel {
  std::string Name{};      // the name tenants ask for
  std::string Upstream{};  // the model ID sent upstream in its place; may hold ":" or be empty
  int64_t Tier = 0;        // 1 to 4: how strong the owner claims it is
  std::string Family{};    // the claimed tokenizer family; may be empty
  friend bool operator==(const apiShareModel&, const apiShareModel&) = default;
};

class multiModel : public base::flag::Value {
 public:
  // Parses one value and appends its entry.
  base::Result<void> Set(std::string_view text) override;
  std::string String() const override { return ""; }

  std::vector<apiShareModel> models;
};

}  // namespace garnock
