// Starting the client when the user signs in: an XDG autostart entry, "Tembra.desktop" in
// "$XDG_CONFIG_HOME/autostart" (else "~/.config/autostart"), which the desktop session
// runs at sign-in. The earlier product wrote "Duvra.desktop" there; it counts as on, is
// switched off with ours, and `MoveOld` replaces it with ours.
//
//   client::Autostart a{.Exe = appPath};
//   if (auto r = a.Enable(); !r) ...   // "autostart: ..."
//   bool on = a.Enabled();
//
// The value is copied freely; it keeps no state besides the entry files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace client {

struct Autostart {
  std::string Exe;  // the program the entry starts; empty: this program
  std::vector<std::string> Args;  // after "-no-browser"
  std::string Home;  // the user's home folder; empty: $HOME
  bool Desktop = false;  // started for the desktop program
  // The entries' folder; empty: the XDG place above.
  std::string Dir;

  bool Enabled() const;
  base::Result<void> Enable() const;
  // Removes ours and the earlier product's entry, whichever exist.
  base::Result<void> Disable() const;
  // Replaces the earlier product's entry with ours; nothing when there is none.
  base::Result<void> MoveOld() const;

  // The program, "-no-browser" and `Args`.
  std::vector<std::string> command() const;
  // The folder of the entries.
  std::string folder() const;
};

// One argument of an entry's "Exec" line, quoted by the Desktop Entry rules when it needs
// it; the program is always quoted.
std::string execArg(const std::string& arg, bool always);

}  // namespace client
