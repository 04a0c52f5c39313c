// Text helpers that several packages need and the standard library lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// `s` without leading and trailing white space (space, tab, line feed, carriage return,
// vertical tab, form feed).
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between occurrences of `sep`; an empty `s` gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Length of the valid UTF-8 sequence that starts `s`, or 0 when the first byte does not
// start one: an overlong form, a surrogate, a code point above U+10FFFF or a cut-off
// sequence. The same rules as Go's utf8.DecodeRune, whose output the peers compare with.
size_t ValidUTF8Length(std::string_view s);

// `s` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD: the
// text a JSON reader gets back after the canonical writer replaced those bytes.
std::string ToValidUTF8(std::string_view s);

// `s` with every run of bytes that do not form valid UTF-8 replaced by one U+FFFD, so that
// output cut inside a character, or binary output, reads as one mark per damaged stretch.
std::string ToValidUTF8Runs(std::string_view s);

// Appends the UTF-8 form of `c`, which the caller has checked is a Unicode scalar value.
void AppendUTF8(std::string& out, char32_t c);

}  // namespace base
