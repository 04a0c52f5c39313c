// The manifest built into the program. It is parsed when the program starts: a text that
// does not parse is a defect of the build, and the program stops before it does any work.

#include <cstdio>
#include <cstdlib>

#include "fit/manifest.h"

namespace fit {

namespace {

// Class order decides the outcome, since Classify takes the first match. The MIG rule stands first
// because an instance would also fit the capability ranges below it. The datacenter rule covers 80
// to 99 and must precede ada (89) and ampere (80 to 88): a GPU at 80 with that form stops there,
// others go on to ampere. Likewise amd-unified precedes the catch-all amd-radeon. An nvidia GPU
// without a known capability and without MIG fits no rule here and becomes generic-nvidia on
// vulkan.
constexpr std::string_view kDefaultManifest = R"json({
  "builds": [
    {"id": "cuda12.4", "backend": "cuda", "os": ["windows"], "min_driver": 528, "cc_min": 50,
     "note": "The build shipped for Windows; 528 is the compatibility floor of this toolkit line on Windows."},
    {"id": "cuda12.8", "backend": "cuda", "os": ["linux"], "min_driver": 570, "cc_min": 50,
     "note": "The build shipped for Linux."},
    {"id": "cuda13", "backend": "cuda", "cc_min": 75,
     "note": "Not shipped; listed to record that this toolkit line drops compute capabilities below 7.5."},
    {"id": "vulkan", "backend": "vulkan"},
    {"id": "metal", "backend": "metal", "os": ["darwin"]},
    {"id": "cpu", "backend": "cpu"}
  ],
  "gpu_classes": [
    {"id": "nvidia-mig", "match": {"vendor": "nvidia", "mig": true},
     "builds": ["cuda12.8", "cuda12.4"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "asr": "untested"},
     "notes": "A MIG instance counts as a small card of its own, with one agent per instance."},
    {"id": "nvidia-blackwell", "match": {"vendor": "nvidia", "cc_min": 100},
     "builds": ["cuda12.8", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "video": "gated", "asr": "untested"},
     "notes": "Blackwell cards need the newer CUDA line."},
    {"id": "nvidia-datacenter", "match": {"vendor": "nvidia", "cc_min": 80, "cc_max": 99, "form": "datacenter"},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "video": "gated", "asr": "untested"},
     "notes": "Data-centre cards from Ampere to Hopper; no role verified on them yet."},
    {"id": "nvidia-ada", "match": {"vendor": "nvidia", "cc_min": 89, "cc_max": 89},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "ok", "embedding": "derived", "image": "ok", "video": "gated", "asr": "untested"},
     "notes": "Chat and image verified on this class."},
    {"id": "nvidia-ampere", "match": {"vendor": "nvidia", "cc_min": 80, "cc_max": 88},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "ok", "embedding": "derived", "image": "derived", "video": "gated", "asr": "untested"},
     "notes": "Chat verified on this class."},
    {"id": "nvidia-turing", "match": {"vendor": "nvidia", "cc_min": 75, "cc_max": 79},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "asr": "untested"}},
    {"id": "nvidia-pascal-volta", "match": {"vendor": "nvidia", "cc_min": 60, "cc_max": 74},
     "builds": ["cuda12.4", "cuda12.8", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "asr": "untested"},
     "notes": "Pascal and Volta stay on the older toolkit line first."},
    {"id": "nvidia-legacy", "match": {"vendor": "nvidia", "cc_min": 1, "cc_max": 59},
     "builds": ["vulkan"],
     "roles": {"chat": "derived", "embedding": "derived"}},
    {"id": "amd-unified", "match": {"vendor": "amd", "unified": true},
     "builds": ["vulkan"],
     "roles": {"chat": "ok", "embedding": "ok", "image": "ok", "asr": "untested"},
     "notes": "Chat, embedding and image verified on this class."},
    {"id": "amd-radeon", "match": {"vendor": "amd"},
     "builds": ["vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "asr": "untested"}},
    {"id": "intel-arc", "match": {"vendor": "intel"},
     "builds": ["vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "untested", "asr": "untested"}},
    {"id": "apple-silicon", "match": {"vendor": "apple"},
     "builds": ["metal"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "untested", "asr": "untested"}},
    {"id": "cpu", "match": {"vendor": "cpu"},
     "builds": ["cpu"],
     "roles": {"chat": "ok", "embedding": "ok", "asr": "untested"},
     "notes": "Processors serve small models only; chat and embedding verified."}
  ]
})json";

// Uses ParseManifest, so the built-in text meets the same checks as one from outside: a duplicate
// ID, a class that lists an unknown build or a misspelt state ends in the abort below, with the
// reason on stderr.
const Manifest* parseDefault() {
  auto m = ParseManifest(kDefaultManifest);
  if (!m) {
    std::fprintf(stderr, "fit: the built-in manifest does not parse: %s\n",
                 m.error().message().c_str());
    std::abort();
  }
  // Kept for the life of the process and never deleted, so references from DefaultManifest() stay
  // valid even while static objects are being destroyed at exit.
  return new Manifest(std::move(*m));
}

// Nothing reads this reference; initialising it is what makes the parse happen at start. Without
// it a bad text would go unnoticed until the first call of DefaultManifest().
[[maybe_unused]] const Manifest& kParsedAtStart = DefaultManifest();

}  // namespace

std::string_view defaultManifestText() { return kDefaultManifest; }

const Manifest& DefaultManifest() {
  // A local static is initialised once, even when several threads make the first call together. It
  // also lets the static initialisers of other source files call this function before
  // kParsedAtStart has been set. The text itself is a compile-time constant, so it is ready by
  // then.
  static const Manifest* m = parseDefault();
  return *m;
}

}  // namespace fit
