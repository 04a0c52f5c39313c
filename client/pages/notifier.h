// Desktop notifications asked for by the pages: texts cleaned to one short line, and at
// most six let through in any minute, so a page in a loop cannot flood the desktop.
//
//   client::notifier notes;
//   std::string title = client::notifyText(raw, 80);
//   if (notes.allow()) link->Notify(title, body);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace client {

class notifier {
 public:
  // Records one notification and lets it through, or refuses it while six went out in the
  // last 60 seconds.
  bool allow();

  // The time source; null: the system clock.
  const base::Clock* now = nullptr;

 private:
  std::mutex mu_;
  std::vector<base::Time> sent_;
};

// `text` with control characters and line separators blanked, runs of white space made
// one blank, both ends trimmed, and cut to `limit` characters with "…" as the last one.
std::string notifyText(std::string_view text, size_t limit);

}  // namespace client
