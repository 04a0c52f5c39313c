// The shell form of what a command prints for the user to paste into a terminal: the
// "Shell:" heading, `export NAME="value"` lines, and words that a shell reads back as
// they are written.
//
//   out << shellBlock({{"OPENAI_BASE_URL", base + "/v1"}, {"OPENAI_API_KEY", token}},
//                     {"aider --model openai/auto"});
//   //   Shell:
//   //     export OPENAI_BASE_URL="http://127.0.0.1:18650/v1"
//   //     export OPENAI_API_KEY="duvra-local-..."
//   //     aider --model openai/auto
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

inline constexpr std::string_view kShellHeading = "Shell:";

// `export NAME="value"`; the value is escaped for double quotes (\, ", $ and `).
std::string shellExport(std::string_view name, std::string_view value);

// `word` as one shell word: unchanged when it holds only characters that no shell treats
// specially, else between single quotes.
std::string shellWord(std::string_view word);

// The heading indented by two spaces, then one line for each variable and then each
// command, indented by four; every line ends with a line feed.
std::string shellBlock(const std::vector<std::pair<std::string, std::string>>& vars,
                       const std::vector<std::string>& commands = {});

}  // namespace client
