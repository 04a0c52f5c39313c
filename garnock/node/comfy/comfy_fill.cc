/*
 * Turns a picture or video request into the text of a ComfyUI workflow. Both fill() overloads
 * apply defaults for fields left at zero or empty, refuse values out of range, and hand a table of
 * placeholders to substitute(). That parses the template, lets rebuild() swap in the values and
 * writes it back as canonical JSON. Because values enter the parsed tree and not the text, a
 * prompt with quotes or braces stays one string.
 */
#include "garnock/node/comfy/comfy_fill.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "garnock/node/engines/openai_front.h"

namespace garnock {

namespace {

using json = nlohmann::ordered_json;

// Numbers become doubles and objects sort their keys, so the same template and values
// always give the same bytes. The depth is bounded by base::json::Parse.
json rebuild(json& v, const placeholderTable& values) {
  if (v.is_object()) {
    std::map<std::string, json*> sorted;
    for (auto& [k, e] : v.items()) sorted.emplace(k, &e);
    json out = json::object();
    // emplace_back skips ordered_json's search for an equal name; the map above has already made
    // the names unique.
    auto& members = out.get_ref<json::object_t&>();
    for (auto& [k, e] : sorted) members.emplace_back(k, rebuild(*e, values));
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (auto& e : v) out.push_back(rebuild(e, values));
    return out;
  }
  if (v.is_string()) {
    // Matches whole strings only: "{{seed}}" becomes 42, "x {{seed}}" stays. An inserted prompt is
    // not looked up again, even if it reads "{{seed}}".
    auto it = values.find(v.get_ref<const std::string&>());
    // Strings are moved out of the tree, which is therefore used up after one call.
    if (it == values.end()) return std::move(v);
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::get<int64_t>(it->second);
  }
  if (v.is_number()) return v.get<double>();
  return std::move(v);
}

bool sideOK(int64_t v, int64_t lo, int64_t hi, int64_t step) { return v >= lo && v <= hi && v % step == 0; }

bool sizeOK(std::string_view size, int64_t lo, int64_t hi, int64_t step, int64_t& w, int64_t& h) {
  return parseSize(size, w, h) && sideOK(w, lo, hi, step) && sideOK(h, lo, hi, step);
}

}  // namespace

base::Result<std::string> substitute(std::string_view templ, const placeholderTable& values) {
  // rebuild() recurses once a level on the thread serving the request: the loose bound
  // fits its stack, where the reader's own bound does not.
  if (!base::json::NestedWithin(templ, base::json::kLooseDepth)) {
    return base::Errorf("workflow: json: nested deeper than {} levels", base::json::kLooseDepth);
  }
  auto tree = base::json::Parse(templ);
  if (!tree) return base::Error("workflow: " + tree.error().message());
  return base::json::Canonical(rebuild(*tree, values));
}

base::Result<filledImage> fill(const ImageRequest& req, std::string_view templ) {
  if (base::TrimSpace(req.Prompt).empty()) return base::Error("prompt is required");
  // A count of 0 is taken as not given and becomes 1; a negative one is refused.
  int64_t n = req.N == 0 ? 1 : req.N;
  if (n < 1 || n > 4) return base::Errorf("n must be 1 to {}", 4);
  int64_t w = 1024, h = 1024;
  if (!req.Size.empty() && !sizeOK(req.Size, 64, 2048, 16, w, h)) {
    return base::Errorf("size must be WxH, 64 to {}, multiples of 16", 2048);
  }
  int64_t steps = req.Steps == 0 ? 8 : req.Steps;
  if (steps < 1 || steps > 50) return base::Errorf("steps must be 1 to {}", 50);
  uint64_t seed = randomSeed(req.Seed);
  auto out = substitute(templ, {{"{{prompt}}", req.Prompt},
                                {"{{width}}", w},
                                {"{{height}}", h},
                                {"{{n}}", n},
                                {"{{seed}}", int64_t(seed)},
                                {"{{steps}}", steps}});
  if (!out) return out.error();
  return filledImage{std::move(*out), seed};
}

base::Result<filledVideo> fill(const VideoRequest& req, const std::optional<VideoDefaults>& defaults,
                               std::string_view templ) {
  int64_t fps = defaults && defaults->FPS > 0 ? defaults->FPS : 16;
  int64_t defSteps = defaults && defaults->Steps > 0 ? defaults->Steps : 4;
  std::string defSize = defaults && !defaults->Size.empty() ? defaults->Size : "832x480";
  if (base::TrimSpace(req.Prompt).empty()) return base::Error("prompt is required");
  double seconds = req.Seconds == 0 ? 5 : req.Seconds;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(seconds >= 1 && seconds <= 10)) return base::Errorf("seconds must be 1 to {}", 10);
  int64_t w = 0, h = 0;
  // The default size passes through the same check, so a configured size off the 32 grid refuses
  // each request that names no size.
  if (!sizeOK(req.Size.empty() ? defSize : req.Size, 256, 1280, 32, w, h)) {
    return base::Errorf("size must be WxH, 256 to {}, multiples of 32", 1280);
  }
  int64_t steps = req.Steps == 0 ? defSteps : req.Steps;
  // At least 2 steps keep "{{half}}" at 1 or more; 5 steps give a half of 2.
  if (steps < 2 || steps > 50) return base::Errorf("steps must be 2 to {}", 50);
  // Cut to a multiple of 4, then sent as one more: 1.1 s at 16 fps is 17.6, then 17, then 16, and
  // "{{length}}" becomes 17. The result reports 16 / 16 = 1 second, without the extra one.
  int64_t length = int64_t(seconds * double(fps)) / 4 * 4;
  auto out = substitute(templ, {{"{{prompt}}", req.Prompt},
                                {"{{width}}", w},
                                {"{{height}}", h},
                                {"{{length}}", length + 1},
                                {"{{fps}}", fps},
                                {"{{seed}}", int64_t(randomSeed(req.Seed))},
                                {"{{steps}}", steps},
                                {"{{half}}", steps / 2}});
  if (!out) return out.error();
  return filledVideo{std::move(*out), double(length) / double(fps)};
}

}  // namespace garnock
