// The printf forms that the operator commands' output templates are written in, so each
// template reads exactly as the line it prints:
//
//   Printf("%-12s %.12s  mean %5.2f | checked %3.0f%%  %s\n", {name, id, mean, rate * 100, state});
//
// Verbs: %s text (a boolean prints as true or false), %d integer, %f number, %q text in
// double quotes with backslash escapes, %% a percent sign. A verb may carry "-" (align
// left), a width and a precision: decimals for %f, at most that many characters for %s.
// Widths and precisions count characters, not bytes, so names in any script line up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace garnock {

// One operand; it refers to the caller's text, so it lives only for the call.
struct printfArg {
  printfArg(std::string_view s) : v(s) {}
  printfArg(const char* s) : v(std::string_view(s)) {}
  printfArg(const std::string& s) : v(std::string_view(s)) {}
  printfArg(bool b) : v(b) {}
  printfArg(double d) : v(d) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  printfArg(T i) : v(int64_t(i)) {}

  std::variant<std::string_view, int64_t, double, bool> v;
};

// `format` with its verbs replaced by `args` in order. A verb without an operand prints
// "%!v(MISSING)" and unknown verbs print as they stand, so a faulty template shows
// in the output instead of reading past its operands.
std::string Sprintf(std::string_view format, std::initializer_list<printfArg> args);

// Sprintf written to `out` (standard output when not given).
void Printf(std::FILE* out, std::string_view format, std::initializer_list<printfArg> args);
void Printf(std::string_view format, std::initializer_list<printfArg> args);

}  // namespace garnock
