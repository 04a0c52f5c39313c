// The repeatable -engine flag of `probe` and `serve`: engine name -> location.
//
// A location is told apart by its prefix: "http://" or "https://" is a running ComfyUI,
// "sdcpp:" a stable-diffusion.cpp build folder, anything else a llama.cpp build folder.
// A name starting with "cpu" marks a CPU-only llama.cpp build.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flag.h"

namespace garnock {

class EngineFlag : public base::flag::Value {
 public:
  // "name=location": both sides non-empty; a later name replaces the earlier location.
  base::Result<void> Set(std::string_view text) override;
  std::string String() const override;
  // Only llama.cpp builds are benchmarked on a reference model, so only they need one.
  bool needsRef() const;

  const std::map<std::string, std::string>& engines() const { return engines_; }
  bool empty() const { return engines_.empty(); }

 private:
  // The order on the command line carries no meaning.
  std::map<std::string, std::string> engines_;
};

}  // namespace garnock
