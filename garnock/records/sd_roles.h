// The roles of a picture or video model's further files and the stable-diffusion.cpp
// argument that hands each file to the engine. The catalog accepts only these roles, and
// the engines pass files of these roles only, so both read the same table:
//
//   if (auto arg = sdRoleArg(aux.Role)) { args.push_back(*arg); args.push_back(aux.File); }
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace garnock {

// "--vae" for "vae" and so on; nothing for a role outside the table.
std::optional<std::string> sdRoleArg(std::string_view role);

}  // namespace garnock
