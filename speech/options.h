// The command line that both speech servers share: the program name, then option pairs
// of a word and its value ("--port 8080"), nothing else.
//
//   TtsOptions o;
//   const OptionWord words[] = {{"--model-dir", [&](std::string_view v) { o.modelDir = v; }}, ...};
//   if (!ReadOptionPairs(args, words) || o.port <= 0) ... usage, exit 2
//
// Integers are read leniently, the way the client core has always written them: white
// space and one sign first, digits up to the first other character, 0 without digits, and
// the end of the field's range beyond it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

struct OptionWord {
  std::string_view word;
  std::function<void(std::string_view value)> set;
};

// False when the arguments (program name first) are not whole pairs or a word is not one
// of `words`; a later pair overwrites an earlier one of the same word.
bool ReadOptionPairs(const std::vector<std::string>& args, std::span<const OptionWord> words);

// True when a word of the command line (program name first) is "-h", "-help" or "--help":
// the caller prints its usage and ends with 0, whatever else the line holds.
bool AsksForHelp(const std::vector<std::string>& args);
// The same for "-version" and "--version": the caller prints its version line and ends
// with 0.
bool AsksForVersion(const std::vector<std::string>& args);

int32_t LenientInt32(std::string_view text);
int64_t LenientInt64(std::string_view text);

}  // namespace speech
