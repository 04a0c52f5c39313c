#include "client/core/flags.h"

#include <fmt/format.h>

#include "client/registry/registry.h"
#include "client/settings/brand.h"
#include "client/update/self_update.h"
#include "client/settings/usual_port.h"

namespace client {
namespace {

std::string builtInManifest() {
  const std::vector<std::string> sites = builtinUpdateSites();
  return sites.empty() ? "none in this build" : sites[0] + std::string(kManifestPath);
}

}  // namespace

base::Result<CoreFlags> parseCoreFlags(const std::string& program, const std::vector<std::string>& args,
                                       base::flag::ErrorPolicy policy, std::ostream* out) {
  CoreFlags f;
  base::flag::FlagSet fs(program, policy);
  if (out != nullptr) fs.SetOutput(*out);
  fs.StringVar(&f.gateway, "gateway", "", fmt::format("platform gateway address (saved; default {})", kDefaultGateway));
  fs.StringVar(&f.data, "data", "",
               "where the client keeps its settings, key and downloads (default: the user's config folder)");
  fs.StringVar(&f.listen, "listen", UsualListen(), "address of the local web page (loopback only)");
  fs.StringVar(&f.garnock, "garnock", "", "path of garnock (default: next to this program)");
  fs.StringVar(&f.updateURL, "update-url", "",
               fmt::format("where the signed release manifest is (default {})", builtInManifest()));
  fs.BoolVar(&f.noBrowser, "no-browser", false, "do not open the page in the browser");
  fs.BoolVar(&f.version, "version", false, "print the version");
  fs.BoolVar(&f.probe, "probe", false,
             "print what this computer offers (GPUs, the engine that would be used, how much of the GPU other "
             "programs use) and exit");
  fs.BoolVar(&f.desktop, "desktop", false,
             "run inside the desktop app: no browser, print the page address on standard output, stop when "
             "standard input closes, leave updates to the app");
  fs.StringVar(&f.app, "app", "", "with -desktop: the desktop app's program (what starting at sign-in starts)");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  f.listenGiven = fs.IsSet("listen");
  f.rest = fs.Args();
  if (f.desktop) f.noBrowser = true;
  return f;
}

}  // namespace client
