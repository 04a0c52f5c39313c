/*
 * Builds the text for starts that only print, and tells them apart from window starts. OneShotText
 * walks the arguments once from left to right, stepping over option values, and the first help or
 * version word decides the answer, so "--version -h" yields the version line.
 */
#include "desktop/app/command_line.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "client/settings/brand.h"

namespace desktop {
namespace {

constexpr std::string_view kProgram = "tembramesh";

// The options that take the next argument as their value.
constexpr std::array<std::string_view, 4> kValued = {"--data", "--listen", "--update-url", "--update-channel"};

bool valued(std::string_view word) {
  for (std::string_view v : kValued) {
    if (v == word) return true;
  }
  return false;
}

}  // namespace

std::string UsageText() {
  return fmt::format(
      "usage: {} [options]\n"
      "  --data DIR            the data folder of the program and its core (TEMBRAMESH_DATA)\n"
      "  --listen HOST:PORT    the core's page address on this computer (TEMBRAMESH_LISTEN)\n"
      "  --update-url URL      the one update feed to ask (TEMBRA_UPDATE_URL)\n"
      "  --update-channel C    stable or canary (TEMBRA_UPDATE_CHANNEL)\n"
      "  --hidden, -no-browser start in the tray with the window hidden\n"
      "  --version             print the version\n"
      "  -h, --help            print this text\n",
      kProgram);
}

std::optional<std::string> OneShotText(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // With "--data -h" at 1 and 2, the step here and the one in the loop header bring i to 3, so
    // "-h" is not looked at. A valued option standing last just ends the loop.
    if (valued(a)) {
      ++i;
      continue;
    }
    if (a == "-h" || a == "-help" || a == "--help") return UsageText();
    if (a == "--version" || a == "-version") return fmt::format("{} {}\n", kProgram, client::Version());
  }
  return std::nullopt;
}

}  // namespace desktop
