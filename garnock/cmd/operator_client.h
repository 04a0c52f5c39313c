// The operator commands' one client of the controller API: each call reads the CA file,
// loads (or makes) the operator key, enrols it with the join token when the controller
// does not know it yet, and sends one request over mutual TLS to a controller of role
// "controller", 10 seconds at most. Nothing is kept between calls.
//
//   nlohmann::ordered_json saved;
//   auto ok = garnock::operatorDo(ctx, "PUT", s, "/v1/catalog/" + base::http::PathEscape(name), entry, &saved);
//   // a refusal: "400 Bad Request: not a catalog entry: ..."
//
// Values put into a path go through base::http::PathEscape, so an ID holding "/" or "?"
// stays one segment and cannot reach another route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/flag.h"

namespace garnock {

// The settings every operator command shares: -controller, -ca, -key and -join-token.
struct operatorSettings {
  std::string controller;
  std::string ca;
  std::string key;
  std::string joinToken;
};

// Registers the shared flags on `fs`; the values land in `s` when the set is parsed.
// `keyCreated` makes the -key help say that a missing key is made (it always is);
// `joinTokenHelp` replaces the usual help of -join-token when not empty.
void operatorFlags(base::flag::FlagSet& fs, operatorSettings& s, bool keyCreated,
                   std::string_view joinTokenHelp = {});

// The end of a failed operator command: one ERROR record named after the command, exit 1.
int operatorFailed(const char* command, const base::Error& err);

// Sends `body` as JSON with `method` to the controller's `path`. A 2xx answer is decoded
// into `out` when one is given; any other answer is the error "<status line>: <the
// first 512 bytes of the answer, trimmed>". File, key, enrolment and transport errors
// come back as they are.
base::Result<void> operatorDo(const base::Context& ctx, std::string_view method, const operatorSettings& s,
                              std::string_view path, const nlohmann::ordered_json& body,
                              nlohmann::ordered_json* out = nullptr);

// operatorDo with the method POST.
base::Result<void> operatorCall(const base::Context& ctx, const operatorSettings& s, std::string_view path,
                                const nlohmann::ordered_json& body, nlohmann::ordered_json* out = nullptr);

// The most of an answer body that is read: a raw body is cut there, a JSON answer longer
// than that fails.
inline constexpr int64_t kMaxOperatorAnswer = int64_t(64) << 20;

// A GET without a body; only 200 counts as success. The answer is decoded into `out`.
base::Result<void> operatorGet(const base::Context& ctx, const operatorSettings& s, std::string_view path,
                               nlohmann::ordered_json* out);
// The same, keeping the answer's bytes as they came in `raw`, at most `limit` of them
// (the rest is left unread).
base::Result<void> operatorGet(const base::Context& ctx, const operatorSettings& s, std::string_view path,
                               std::string* raw, int64_t limit = kMaxOperatorAnswer);

}  // namespace garnock
