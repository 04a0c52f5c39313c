/*
 * Tells whether the installed root file system carries this build's release line.
 */
#include "client/agents/guest_image.h"

#include "base/fs.h"
#include "client/agents/hive_agent.h"

namespace client {

bool hiveRootfsReady(const std::string& dataDir) {
  auto text = base::fs::ReadFile(base::fs::Join(base::fs::Join(hiveRootfs(dataDir), "etc"), "hive-release"));
  if (!text) return false;
  // With no newline, find gives npos and substr keeps the whole text.
  const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  return first.starts_with(kHiveRootfsRelease);
}

}  // namespace client
