// What the client shows of itself when someone asks for help: the ends of its log files,
// with everything private taken out. The diagnostics report and the node log the pages
// show both pass through `redact`.
//
//   std::string text = client::redact(client::fileTail(dir + "/client.log", 65536, 40), client::ownFolders());
//
// `redact` replaces the user's own folders with "~" and API keys, recovery and invite
// codes, authorization values, signed web tokens, secrets in query strings and settings
// lines, and IP addresses other than loopback and 0.0.0.0 with "[已隐去]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace client {

std::string redact(std::string_view text, const std::vector<std::string>& folders);
// The user's home folder, then the configuration folder, each when known.
std::vector<std::string> ownFolders();
// The last `byteLimit` bytes of a file, starting after the first line break inside them
// when the file is longer; empty when the file cannot be read.
std::string tailBytes(const std::string& path, int64_t byteLimit);
// The last `lineLimit` lines of `tailBytes`, without trailing line ends.
std::string fileTail(const std::string& path, int64_t byteLimit, int lineLimit);

}  // namespace client
