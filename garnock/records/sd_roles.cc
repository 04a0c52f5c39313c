/*
 * Looks up a file role by exact, case-sensitive match in a small constant table.
 */
#include "garnock/records/sd_roles.h"

#include <utility>

namespace garnock {

std::optional<std::string> sdRoleArg(std::string_view role) {
  // Arguments are spelled out because they don't always follow the role: "audio_vae" becomes
  // "--audio-vae".
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"vae", "--vae"},         {"llm", "--llm"},     {"clip_l", "--clip_l"},
      {"clip_g", "--clip_g"}, {"t5xxl", "--t5xxl"}, {"audio_vae", "--audio-vae"},
  };
  for (const auto& [r, arg] : kRoles) {
    if (r == role) return std::string(arg);
  }
  return std::nullopt;
}

}  // namespace garnock
