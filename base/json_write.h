// Helpers for the writers of records (`nlohmann::ordered_json ToJSON() const`), so that each
// member is one line that says whether it is always written or left out when empty:
//
//   nlohmann::ordered_json Assignment::ToJSON() const {
//     nlohmann::ordered_json o = nlohmann::ordered_json::object();
//     base::json::Put(o, "model", Model);
//     base::json::PutUnlessEmpty(o, "url", URL);
//     base::json::PutUnlessEmpty(o, "sd", SD);   // std::optional: left out when absent
//     return o;
//   }
//
// Empty means: an empty text, list or map, 0, false, the zero time or duration, an absent
// optional. Lists of records write each element's ToJSON(); maps with text keys become
// objects with their members sorted by name (a generic map's order means nothing). Byte
// strings are not told apart from text by type: write them with Bytes().
//
// This header includes nlohmann/json.hpp: include it from .cc files only, never from a
// header.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"

namespace base::json {

template <typename T>
concept WritesJSON = requires(const T& t) {
  { t.ToJSON() } -> std::convertible_to<nlohmann::ordered_json>;
};

template <typename T>
nlohmann::ordered_json ToValue(const T& v);

namespace detail {
template <typename T>
struct isVector : std::false_type {};
template <typename T>
struct isVector<std::vector<T>> : std::true_type {};
template <typename T>
struct isMap : std::false_type {};
template <typename T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
nlohmann::ordered_json ToValue(const T& v) {
  if constexpr (WritesJSON<T>) {
    return v.ToJSON();
  } else if constexpr (detail::isVector<T>::value) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  } else if constexpr (detail::isMap<T>::value) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // std::map already walks its keys in byte order, each once, so they are appended
    // without the ordered object's look-up, which is linear and made large maps quadratic.
    auto& members = o.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(v.size());
    for (const auto& [k, e] : v) members.emplace_back(k, ToValue(e));
    return o;
  } else if constexpr (detail::isOptional<T>::value) {
    return v ? ToValue(*v) : nlohmann::ordered_json();
  } else {
    return nlohmann::ordered_json(v);
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.nanoseconds() == 0;
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (detail::isOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <typename T>
void Put(nlohmann::ordered_json& o, std::string_view key, const T& v) {
  o[std::string(key)] = ToValue(v);
}

template <typename T>
void PutUnlessEmpty(nlohmann::ordered_json& o, std::string_view key, const T& v) {
  if (!IsEmpty(v)) Put(o, key, v);
}

// A byte string, always written.
inline void PutBytes(nlohmann::ordered_json& o, std::string_view key, std::string_view bytes) {
  o[std::string(key)] = Bytes(bytes);
}
inline void PutBytesUnlessEmpty(nlohmann::ordered_json& o, std::string_view key, std::string_view bytes) {
  if (!bytes.empty()) PutBytes(o, key, bytes);
}

}  // namespace base::json
