// The gateway's account key routes, kept per account key (the caller's Bearer key):
//
//   GET    /v1/keys                  {"keys":[{"id","note"}...]}: the keys made with this key
//   POST   /v1/keys                  {"note"} makes a key: {"id":"k1","note","key":"sk-made-1"}
//   POST   /v1/keys/{id}/note        {"note"} renames one: {"id","note"}; 404 when unknown
//   DELETE /v1/keys/{id}             {"revoked":id}; 404 "no such key" when unknown
//   POST   /v1/keys/revoke-others    {"revoked":N}, every key made with this key
//
// Each answers 401 "missing api key" without a Bearer key.
#pragma once

#include "base/http/mux.h"

namespace standin::gateway {

void installKeys(base::http::Mux& mux);

}  // namespace standin::gateway
