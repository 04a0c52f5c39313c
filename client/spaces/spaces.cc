/*
 * Checks ids and builds the paths of spaces and projects from them, makes new record ids, decides
 * on which days a space is active, and maps a Space to and from its JSON record. Both path
 * functions run checkSpaceID first, so no path is built from a refused id. Nothing here reads or
 * writes files.
 */
#include "client/spaces/spaces.h"

#include <ctime>

#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace client {

base::Result<void> checkSpaceID(std::string_view id) {
  if (id.size() < 3 || id.size() > 48) return base::Error("编号要有 3 到 48 个字符");
  for (char c : id) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return base::Error("编号只能用小写字母、数字和减号");
  }
  return base::Ok();
}

base::Result<std::string> spaceDir(const std::string& data, std::string_view id) {
  // The allowed characters include neither a slash nor a dot, so an accepted id stays one path
  // component.
  if (auto ok = checkSpaceID(id); !ok) return ok.error();
  return data + "/spaces/" + std::string(id);
}

base::Result<std::string> projectPath(const std::string& data, std::string_view id) {
  if (auto ok = checkSpaceID(id); !ok) return ok.error();
  return data + "/projects/" + std::string(id) + ".json";
}

std::string newRecordID(std::string_view prefix) { return std::string(prefix) + base::HexEncode(base::crypto::RandomBytes(6)); }

bool spaceActiveOn(std::string_view schedule, base::Time t) {
  // An empty or unknown schedule needs no calendar work.
  if (schedule != "weekday" && schedule != "weekend") return true;
  time_t secs = time_t(t.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_wday counts from Sunday as 0, so Saturday is 6; on a Saturday "weekend" gives true and
  // "weekday" false.
  const bool weekend = local.tm_wday == 0 || local.tm_wday == 6;
  return schedule == "weekend" ? weekend : !weekend;
}

nlohmann::ordered_json Space::ToJSON() const {
  nlohmann::ordered_json o;
  o["id"] = ID;
  o["name"] = Name;
  o["icon"] = Icon;
  if (!Prompt.empty()) o["prompt"] = Prompt;
  if (!Template.empty()) o["template"] = Template;
  o["pinned"] = Pinned;
  o["schedule"] = Schedule;
  if (RefreshMinutes != 0) o["refresh_minutes"] = RefreshMinutes;
  if (!LinkedBotID.empty()) o["linked_bot_id"] = LinkedBotID;
  o["active_today"] = ActiveToday;
  o["created_at"] = CreatedAt;
  o["updated_at"] = UpdatedAt;
  return o;
}

Space Space::From(const nlohmann::json& j) {
  Space s;
  // Drops the in-class default "always", so a record without a schedule comes back with an empty
  // one, which spaceActiveOn treats the same way.
  s.Schedule.clear();
  if (!j.is_object()) return s;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("id", s.ID);
  text("name", s.Name);
  text("icon", s.Icon);
  text("prompt", s.Prompt);
  text("template", s.Template);
  text("schedule", s.Schedule);
  text("linked_bot_id", s.LinkedBotID);
  text("created_at", s.CreatedAt);
  text("updated_at", s.UpdatedAt);
  if (auto it = j.find("pinned"); it != j.end() && it->is_boolean()) s.Pinned = it->get<bool>();
  if (auto it = j.find("active_today"); it != j.end() && it->is_boolean()) s.ActiveToday = it->get<bool>();
  // A number with a fraction, such as 1.5, is not an integer to the library and is ignored.
  if (auto it = j.find("refresh_minutes"); it != j.end() && it->is_number_integer()) s.RefreshMinutes = it->get<int64_t>();
  return s;
}

}  // namespace client
