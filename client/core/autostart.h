// Starting the client at sign-in. This build does not write a sign-in entry of its own,
// so there is no earlier product's entry to carry over either; the sign-in start arrives
// with the installer.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace client {

struct Autostart {
  std::string Exe;  // the program the entry starts; empty: this program
  std::vector<std::string> Args;
  std::string Home;
  bool Desktop = false;  // started for the desktop program

  // Replaces the earlier product's sign-in entry with this one.
  base::Result<void> MoveOld() const { return base::Ok(); }
};

}  // namespace client
