// `tembra app init|validate|install|list|rm`: app packages (a folder with "tapp.json", its
// page and its prompt) made, checked, installed into the data folder, listed and removed
// without the pages. Installing and listing go through the same app manager as the pages.
//
//   client::cliApp(store, {"init", "/home/me/weather"}, std::cout, std::cerr);
//   client::cliApp(store, {"install", "/home/me/weather"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "agent/catalog/tapp_spec.h"
#include "client/settings/store.h"

namespace client {

// The usage of the word, shown on a wrong command line and asked for with -h.
inline constexpr std::string_view kAppUsage =
    "用法：tembra app <init <目录> | validate <目录或tapp.json> | list | install <目录> | rm <id>>";

// `args`: the subcommand and its operand; further words are ignored.
int cliApp(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The id `init` gives a package folder: its last element, "_" and " " turned into "-",
// lower-cased; "my-tembra-app" when that is shorter than 3 bytes.
std::string scaffoldAppID(std::string_view folder);
// The manifest `init` writes.
agent::TAppManifest scaffoldManifest(std::string_view id);

}  // namespace client
