// What the hive route files share: registering a handler over the settings store, and
// reading the members of a route's JSON body (absent and null keys leave the field as it
// is, a member of another kind makes the body unreadable, unknown keys are ignored).
//
//   handleHive(mux, "GET /api/hive/agents", store, hiveList);
//
//   hiveBody in(body);
//   in.text("name", out.Name);
//   in.integer("wake_minutes", out.WakeMinutes);
//   if (!in.ok(w)) return;   // 400 kUnreadableRequest answered
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "client/api/reply.h"
#include "client/settings/store.h"

namespace client {

using hiveHandler = void (*)(Store& store, base::http::ResponseWriter& w, base::http::Request& r);

inline void handleHive(base::http::Mux& mux, std::string_view pattern, Store& store, hiveHandler fn) {
  mux.Handle(pattern, [&store, fn](base::http::ResponseWriter& w, base::http::Request& r) { fn(store, w, r); });
}

class hiveBody {
 public:
  explicit hiveBody(const nlohmann::json& body) : body_(body), ok_(body.is_object()) {}

  void text(const char* key, std::string& out) {
    const auto* v = member(key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      ok_ = false;
    }
  }
  void text(const char* key, std::optional<std::string>& out) {
    if (!member(key)) return;
    std::string v;
    text(key, v);
    if (ok_) out = std::move(v);
  }
  void flag(const char* key, std::optional<bool>& out) {
    const auto* v = member(key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      ok_ = false;
    }
  }
  // A whole number; 2.0 passes, 2.5 and "2" do not.
  void integer(const char* key, int64_t& out) {
    const auto* v = member(key);
    if (!v) return;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      ok_ = false;
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (double d = v->is_number_float() ? v->get<double>() : 0.5; std::trunc(d) == d && std::fabs(d) < 9e18) {
      out = int64_t(d);
    } else {
      ok_ = false;
    }
  }
  void integer(const char* key, std::optional<int64_t>& out) {
    if (!member(key)) return;
    int64_t n = 0;
    integer(key, n);
    if (ok_) out = n;
  }
  void number(const char* key, double& out) {
    const auto* v = member(key);
    if (!v) return;
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      ok_ = false;
    }
  }

  // Whether the body was an object of readable members; answers 400 when not.
  bool ok(base::http::ResponseWriter& w) const {
    if (!ok_) writeErr(w, 400, kUnreadableRequest);
    return ok_;
  }

 private:
  const nlohmann::json* member(const char* key) const {
    if (!body_.is_object()) return nullptr;
    auto it = body_.find(key);
    return it == body_.end() || it->is_null() ? nullptr : &*it;
  }

  const nlohmann::json& body_;
  bool ok_;
};

}  // namespace client
