// What the pages see of updates, and the one interface both updaters offer the page
// server: in desktop mode the desktop program updates the app and the core only relays
// (DesktopUpdater); headless, the core updates itself.
//
//   ReleaseUpdater& u = *server.Updater;
//   auto [ctx, cancel] = base::WithTimeout(parent, base::kSecond * 30);
//   (void)u.Check(ctx);
//   writeJSON(w, 200, ToJSON(u.View()));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace base::json {
class Reader;
}

namespace client {

// A successor app that replaces this one; only the headless updater fills it.
struct SuccessorView {
  std::string Name;
  std::string Title;
  std::string Version;
  std::string Notes;
  bool Started = false;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const SuccessorView&, const SuccessorView&) = default;
};

// The update status record: every member is left out of its JSON form when empty.
struct UpdateView {
  std::string Available;  // the newest version that can be installed
  std::string Notes;      // that version's release notes
  std::string Staged;     // downloaded or installed; takes effect at the next start
  std::string Error;      // the last failure
  std::optional<SuccessorView> Successor;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

void to_json(nlohmann::ordered_json& j, const SuccessorView& s);
void to_json(nlohmann::ordered_json& j, const UpdateView& v);
// The canonical one-line JSON text of the record, as the line protocol carries it.
std::string EncodeUpdateView(const UpdateView& v);
// A record that is not a JSON object of these members (a member of the wrong type
// included) is an error.
base::Result<UpdateView> DecodeUpdateView(std::string_view text);

class ReleaseUpdater {
 public:
  virtual ~ReleaseUpdater() = default;
  // Looks for a newer release; the outcome lands in View.
  virtual base::Result<void> Check(const base::Context& ctx) = 0;
  // Installs the newest release, or says why not.
  virtual base::Result<void> Install(const base::Context& ctx) = 0;
  virtual UpdateView View() const = 0;
};

}  // namespace client
