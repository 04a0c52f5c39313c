// The deployment values of desktop updates in a release build.
#include "desktop/app/config.h"

#ifndef TEMBRA_DESKTOP_UPDATE_KEY
#define TEMBRA_DESKTOP_UPDATE_KEY ""
#endif

namespace desktop {

std::string_view UpdatePublicKey() { return TEMBRA_DESKTOP_UPDATE_KEY; }

std::vector<std::string> UpdateSites() { return {"https://tembra.net", "https://tembramesh.com"}; }

std::string UpdateExtraRoots() { return ""; }

}  // namespace desktop
