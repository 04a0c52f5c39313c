// The starts of the desktop program that open no window: "-h" (or "-help", "--help")
// prints the usage text and "--version" (or "-version") the version line, both on
// standard output and before the program looks for a display, so they work over ssh and
// in scripts. Every other argument list is a window start.
//
//   if (auto text = desktop::OneShotText(args)) { std::fputs(text->c_str(), stdout); return 0; }
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace desktop {

// The usage text, ending with a line break.
std::string UsageText();

// The text a one-shot start prints, or null for a window start. `args` holds the program
// path first; a word that stands as the value of an option taking one ("--data -h") is
// that option's value, not a request.
std::optional<std::string> OneShotText(const std::vector<std::string>& args);

}  // namespace desktop
