#include "client/settings/brand.h"

#ifndef TEMBRA_VERSION
#define TEMBRA_VERSION "0.0.0"
#endif

namespace client {

std::string_view Version() { return TEMBRA_VERSION; }

}  // namespace client
