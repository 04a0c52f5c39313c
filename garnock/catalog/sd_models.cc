// What a stable-diffusion.cpp catalog entry needs before a node can run it: the server
// reads a plain file from disk, and a video model needs its extra encoder files.
#include "base/strconv.h"
#include "garnock/controller/start_checks.h"
#include "garnock/records/sd_roles.h"

namespace garnock {

base::Result<void> validateSDModel(const CatalogModel& m) {
  if (m.Kind != "sdcpp") return {};
  const std::string& n = m.Name;
  if (m.Encrypted) return base::Errorf("{}: sdcpp models cannot be encrypted (the server needs the file on disk)", n);
  if (m.File.empty() || m.SHA256.empty()) return base::Errorf("{}: an sdcpp model needs file and sha256", n);
  const std::string mode = m.SD ? m.SD->Mode : "";
  if (mode != "" && mode != "image" && mode != "video") return base::Errorf("{}: sd.mode must be image or video", n);
  const std::string frames = m.SD ? m.SD->Frames : "";
  if (frames != "" && frames != "wan") return base::Errorf("{}: sd.frames must be empty or wan", n);
  if (mode == "video") {
    bool vae = false, text = false;
    for (const AuxFile& a : m.Aux) {
      vae = vae || a.Role == "vae";
      text = text || a.Role == "llm" || a.Role == "t5xxl";
    }
    if (!vae || !text) return base::Errorf("{}: a video model needs aux files with the roles vae and llm (or t5xxl)", n);
  }
  for (const AuxFile& a : m.Aux) {
    // A role the engines do not know would be dropped from the command line unseen.
    if (!sdRoleArg(a.Role) || a.File.empty() || a.SHA256.empty() || a.Size <= 0) {
      return base::Errorf("{}: aux file {} is incomplete or its role is unknown", n, base::Quote(a.Role));
    }
  }
  return {};
}

}  // namespace garnock
