// The flags of a command word, told in the person's words: "-h" shows the word's usage line
// and its flags in Chinese, and a flag that does not parse says what is wrong with it.
//
//   base::flag::FlagSet fs("share on", base::flag::ErrorPolicy::kContinueOnError);
//   bool& yes = fs.Bool("yes", false, "读过上面的内容并同意");
//   if (auto code = parseWordFlags(fs, args, "用法：tembra share on [选项]", out, err)) return *code;
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag.h"

namespace client {

// Parses `args` with `fs`, whose own English messages are not shown. Nothing when they
// parse; otherwise the code the command ends with: 0 after "-h" (the usage line and the
// flag list on `out`), 2 for a flag that does not parse (what is wrong, the usage line and
// the flag list on `err`).
std::optional<int> parseWordFlags(base::flag::FlagSet& fs, const std::vector<std::string>& args,
                                  std::string_view usage, std::ostream& out, std::ostream& err);

// The flag list: "  -name 值\n    \t说明（默认：5）\n" for each flag, in name order.
std::string flagList(const base::flag::FlagSet& fs);

// What the last failed parse of `fs` was about, in one Chinese sentence.
std::string flagFailure(const base::flag::FlagSet& fs);

}  // namespace client
