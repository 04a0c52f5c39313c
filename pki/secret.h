// Secrets given on a command line: a join token, the controller's token list, the log token,
// and key shares kept in files.
//
// A literal secret shows in the process list and the shell history, so a secret flag also
// takes "@FILE" (the file's trimmed contents) or "env:NAME" (the trimmed variable), and the
// flag list never prints a default for it.
//
//   std::string token;
//   pki::SecretVar(fs, &token, "join-token", "one-time enrolment token");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"

namespace pki {

// The text a secret value stands for: "@path" reads the file, "env:NAME" the environment
// variable (unset: "environment variable NAME is not set"); anything else is the value itself.
base::Result<std::string> ResolveSecret(std::string_view value);

// The environment variables that secrets of this process were read from ("env:NAME"), so
// that children which need no secret can be started without them.
std::vector<std::string> SecretEnvironmentNames();

// Defines a string flag that stores ResolveSecret of its value in `*out`; a resolve error
// fails the parse. `*out` starts empty.
void SecretVar(base::flag::FlagSet& fs, std::string* out, std::string_view name, std::string_view usage);

// The trimmed contents of each file in a comma-separated list of paths, in list order;
// blank items are skipped. Nothing named: "no key shares given".
base::Result<std::vector<std::string>> readShares(std::string_view list);

}  // namespace pki
