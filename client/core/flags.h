// The flags of `tembramesh-core` as the long-running client, parsed once at start-up.
// One or two leading dashes; an unknown flag says so in Chinese, prints the usage and ends
// the process with 2; "-h" prints it and ends with 0.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flag.h"

namespace client {

struct CoreFlags {
  std::string gateway;    // empty: keep the saved gateway
  std::string data;       // empty: the default data folder
  std::string listen;     // the page's address
  bool listenGiven = false;  // "-listen" was on the command line, even with the default value
  std::string garnock;    // empty: the node agent beside this program
  std::string updateURL;  // empty: the built-in release manifest
  bool noBrowser = false;  // also set by "-desktop"
  bool version = false;
  bool probe = false;
  bool desktop = false;
  std::string app;  // with "-desktop": the desktop app's program
  std::vector<std::string> rest;  // the arguments after the flags: a command word and its arguments
};

// Parses the arguments after the program name; `program` names the flag set. The usage and
// the flag errors are told in Chinese.
// Under kExitOnError a flag error ends the process; under kContinueOnError (tests) it is
// returned, base::flag::ErrHelp after "-h".
base::Result<CoreFlags> parseCoreFlags(const std::string& program, const std::vector<std::string>& args,
                                       base::flag::ErrorPolicy policy, std::ostream* out = nullptr);

}  // namespace client
