// Spaces: small single-page apps kept in the data folder, each a folder under "spaces"
// with its record ("space.json"), its page ("app.html") and the page's state
// ("state.json"). Projects: one JSON file each under "projects". The page server's routes
// over both live in client/pages; these are the parts the command line shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace client {

inline constexpr size_t kSpacePageLimit = 512 * 1024;
inline constexpr size_t kSpaceStateLimit = 256 * 1024;

// Space, project and app ids: 3 to 48 bytes of "-", "0"-"9" and "a"-"z". The error is
// "invalid id length" (tested first) or "invalid id characters".
base::Result<void> checkSpaceID(std::string_view id);
// The folder of space `id` in the data folder, once the id passes.
base::Result<std::string> spaceDir(const std::string& data, std::string_view id);
// The file of project `id` in the data folder, once the id passes.
base::Result<std::string> projectPath(const std::string& data, std::string_view id);
// "spc-"/"prj-" and 12 hex digits from the secure random source.
std::string newRecordID(std::string_view prefix);

// Whether a space with `schedule` shows on the day of `t` in this computer's zone:
// "weekday" Monday to Friday, "weekend" Saturday and Sunday, anything else always.
bool spaceActiveOn(std::string_view schedule, base::Time t);

struct Space {
  std::string ID, Name, Icon, Prompt, Template;
  bool Pinned = false;
  std::string Schedule = "always";
  int64_t RefreshMinutes = 0;
  std::string LinkedBotID;
  bool ActiveToday = false;
  std::string CreatedAt, UpdatedAt;

  nlohmann::ordered_json ToJSON() const;
  // Takes every member of the right kind; the rest keep their defaults.
  static Space From(const nlohmann::json& j);
};

// The default page of a new space for its template kind (see default_pages.cc).
std::string defaultSpaceHTML(std::string_view kind, std::string_view title);

}  // namespace client
