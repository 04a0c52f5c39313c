// Small text and number helpers shared by the files of the fit package.
//
// Device names and format names are ASCII in practice; the helpers fold ASCII letters only,
// which is all the tables need. The integer helpers saturate instead of overflowing, so a
// hostile header turns into a very large figure rather than a wrapped, small one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fit {

std::string lowerASCII(std::string_view s);
std::string upperASCII(std::string_view s);
std::string_view trimSpace(std::string_view s);

// The maximal runs of "a" to "z" and "0" to "9" of an already lower-cased text.
std::vector<std::string_view> nameTokens(std::string_view lower);

bool containsAny(std::string_view s, const std::vector<std::string_view>& pieces);

// Truncation toward zero; NaN gives 0 and values out of range the nearest limit.
int64_t truncToInt64(double v);

int64_t satAdd(int64_t a, int64_t b);
int64_t satSub(int64_t a, int64_t b);
int64_t satMul(int64_t a, int64_t b);

}  // namespace fit
