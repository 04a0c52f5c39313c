// Filling a ComfyUI workflow template with a request's values. A placeholder is a JSON
// string value that is exactly "{{seed}}" (or another name of the table); it becomes the
// value itself, a number stays a number:
//
//   {"3":{"inputs":{"seed":"{{seed}}","text":"x {{seed}}"}}}  ->  {"3":{"inputs":{"seed":42,"text":"x {{seed}}"}}}
//
// The filled workflow is compact JSON with its keys in ascending order and its numbers
// held as doubles (a template's 7.0 comes back as 7).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "garnock/node/engines/openai_front.h"
#include "garnock/records/catalog_model.h"

namespace garnock {

using placeholderValue = std::variant<std::string, int64_t>;
using placeholderTable = std::map<std::string, placeholderValue, std::less<>>;

// The template with its placeholders replaced; "workflow: <parser error>" when the
// template is not JSON.
base::Result<std::string> substitute(std::string_view templ, const placeholderTable& values);

struct filledImage {
  std::string workflow;
  uint64_t seed = 0;
};
base::Result<filledImage> fill(const ImageRequest& req, std::string_view templ);

struct filledVideo {
  std::string workflow;
  double seconds = 0;  // the clip's length: frames over fps
};
base::Result<filledVideo> fill(const VideoRequest& req, const std::optional<VideoDefaults>& defaults,
                               std::string_view templ);

}  // namespace garnock
