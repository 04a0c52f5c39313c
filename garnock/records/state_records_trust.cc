/*
 * Turns the controller's trust records into JSON objects and back: attestations, allowed
 * measurements, spot-check results and quarantines. In each pair the writer and the reader share
 * their key names, so a key changed on one side only loses its field between a save and the next
 * load. An ordered_json object keeps insertion order, so the order of the Put calls is the order
 * of the keys in the output.
 */
#include "garnock/records/state_records_trust.h"

#include "base/json_write.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

ordered_json AttestRecord::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "ref", Ref);
  Put(o, "claims", Claims);
  Put(o, "since", Since);
  Put(o, "until", Until);
  PutUnlessEmpty(o, "revoked", Revoked);
  PutUnlessEmpty(o, "sigs", Sigs);
  PutUnlessEmpty(o, "e2e_pub", E2E);
  return o;
}

void AttestRecord::ReadJSON(const base::json::Reader& r) {
  r.get("ref", Ref);
  r.get("claims", Claims);
  r.get("since", Since);
  r.get("until", Until);
  r.get("revoked", Revoked);
  r.get("sigs", Sigs);
  r.get("e2e_pub", E2E);
}

// The hash that identifies a measurement is not in this object, so whoever stores it must keep the
// hash beside it.
ordered_json Measurement::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "name", Name);
  Put(o, "added", Added);
  PutUnlessEmpty(o, "revoked", Revoked);
  return o;
}

void Measurement::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("added", Added);
  r.get("revoked", Revoked);
}

ordered_json auditResult::ToJSON() const {
  ordered_json o = ordered_json::object();
  // Written even when it is 0, because a similarity of 0 is a result in its own right.
  Put(o, "similarity", Similarity);
  PutUnlessEmpty(o, "kind", Kind);
  Put(o, "request_id", RequestID);
  Put(o, "at", At);
  return o;
}

void auditResult::ReadJSON(const base::json::Reader& r) {
  r.get("similarity", Similarity);
  r.get("kind", Kind);
  r.get("request_id", RequestID);
  r.get("at", At);
}

ordered_json quarantine::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "reason", Reason);
  Put(o, "at", At);
  Put(o, "evidence", Evidence);
  // These four are tested one by one, so a fresh quarantine writes just reason, at and evidence.
  PutUnlessEmpty(o, "confirmed", Confirmed);
  PutUnlessEmpty(o, "confirmed_by", ConfirmedBy);
  PutUnlessEmpty(o, "confirmed_at", ConfirmedAt);
  PutUnlessEmpty(o, "slashed", Slashed);
  return o;
}

void quarantine::ReadJSON(const base::json::Reader& r) {
  r.get("reason", Reason);
  r.get("at", At);
  r.get("evidence", Evidence);
  r.get("confirmed", Confirmed);
  r.get("confirmed_by", ConfirmedBy);
  r.get("confirmed_at", ConfirmedAt);
  r.get("slashed", Slashed);
}

}  // namespace garnock
