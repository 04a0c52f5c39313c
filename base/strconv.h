// Text forms of strings, numbers and booleans, read and written with the rules people know
// from command lines and logs.
//
// `Quote` writes a string between double quotes with the escapes of Go's %q verb (\" and
// \\, \a \b \f \n \r \t \v, \xNN for control bytes and for bytes that are not valid UTF-8,
// \uNNNN or \UNNNNNNNN for other characters that do not print); printable UTF-8 stays as it
// is. Error messages quote outside input with it ("invalid value \"x\" for flag -n"), and the
// log quotes values that would not read back bare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Quote(std::string_view text);

// One UTF-8 sequence from the front of `text`: the character and its length in bytes.
// An invalid or truncated sequence yields kRuneError with size 1; empty text yields size 0.
struct DecodedRune {
  char32_t rune;
  int size;
};
inline constexpr char32_t kRuneError = 0xFFFD;
DecodedRune DecodeRune(std::string_view text);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space; false for
// controls, format characters, other spaces, private use and non-characters. Unassigned code
// points count as printable.
bool IsPrint(char32_t r);

// True for the characters Unicode gives the White_Space property: the ASCII blanks and
// controls tab to carriage return, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t r);

// The parse errors below wrap one of these, so callers tell a bad text from a number that
// does not fit: `strconv.ParseInt: parsing "x": invalid syntax`.
inline const Error& ErrSyntax = Sentinel("invalid syntax");
inline const Error& ErrRange = Sentinel("value out of range");

// "1", "t", "T", "TRUE", "true", "True" and the same for false.
Result<bool> ParseBool(std::string_view text);
// Decimal, or with a prefix 0x, 0o, 0b or a leading 0 (octal); "_" may separate digits
// after a prefix or between digits. `bits` is the width the value must fit (8 to 64).
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
// Decimal or hexadecimal floating point, "inf", "infinity" and "nan" in any case.
Result<double> ParseFloat(std::string_view text);
// The shortest text that reads back as `v`, in exponent form for decimal exponents below -4
// or from 6 on: "0.5", "100000", "1e+06", "1.5e-07", "NaN", "+Inf".
std::string FormatFloat(double v);

}  // namespace base
