// Reading model names: name tokens, size labels, family keys and the words that mark a
// de-aligned model (one with its refusals removed). Names are repository ids or bare
// model names; only the text after the last "/" is read.
//
//   client::familyKey("Qwen/Qwen3-30B-A3B-Instruct-2507");  // "qwen3-instruct-2507"
//   client::sizeLabel("Mixtral-8x7B");                      // "8X7B"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

std::vector<std::string> nameToks(std::string_view name);
bool isDealigned(std::string_view name, const std::vector<std::string>& tags = {});
std::string familyKey(std::string_view name);
std::string sizeLabel(std::string_view name);
// The search text of a family: the name without its size tokens, letter case kept.
std::string familyStem(std::string_view name);
// Whether `other` belongs to the family of `base`; not symmetric.
bool sameFamily(std::string_view base, std::string_view other);
// Draft models and other speculative-decoding helpers; `path` in lower case.
bool isHelperGGUF(std::string_view path);

// The text after the last "/", or the whole name.
std::string lastSegment(std::string_view name);
std::string lowerText(std::string_view s);

}  // namespace client
