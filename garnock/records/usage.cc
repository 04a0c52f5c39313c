/*
 * Writes a usage record as JSON and reads it back under the same key names. Request, tenant and
 * model are written in every case, while the other fields appear when they hold something, so a
 * request that made one image carries images but no token counts.
 */
#include "garnock/records/usage.h"

#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

ordered_json Usage::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "request_id", RequestID);
  Put(o, "tenant", Tenant);
  Put(o, "model", Model);
  PutUnlessEmpty(o, "input_tokens", InputTokens);
  PutUnlessEmpty(o, "output_tokens", OutputTokens);
  PutUnlessEmpty(o, "images", Images);
  PutUnlessEmpty(o, "video_seconds", VideoSeconds);
  PutUnlessEmpty(o, "audio_seconds", AudioSeconds);
  // Tests presence and not value: a reported count of 0 is written as 0, and an unset one leaves
  // the key out.
  if (CachedTokens) Put(o, "cached_tokens", *CachedTokens);
  PutUnlessEmpty(o, "fixed", Fixed);
  PutUnlessEmpty(o, "prepaid", Prepaid);
  PutUnlessEmpty(o, "node_id", NodeID);
  PutUnlessEmpty(o, "key_id", KeyID);
  PutUnlessEmpty(o, "data_class", DataClass);
  PutUnlessEmpty(o, "attestation", Attestation);
  // The zero time means that no time was set, so it is left out and not sent as a real date.
  if (!At.IsZero()) Put(o, "at", At);
  return o;
}

void Usage::ReadJSON(const base::json::Reader& r) {
  r.get("request_id", RequestID);
  r.get("tenant", Tenant);
  r.get("model", Model);
  r.get("input_tokens", InputTokens);
  r.get("output_tokens", OutputTokens);
  r.get("images", Images);
  r.get("video_seconds", VideoSeconds);
  r.get("audio_seconds", AudioSeconds);
  r.get("cached_tokens", CachedTokens);
  r.get("fixed", Fixed);
  r.get("prepaid", Prepaid);
  r.get("node_id", NodeID);
  r.get("key_id", KeyID);
  r.get("data_class", DataClass);
  r.get("attestation", Attestation);
  r.get("at", At);
}

}  // namespace garnock
