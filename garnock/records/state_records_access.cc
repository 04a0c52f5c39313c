/*
 * Converts the access records between their in-memory fields and JSON, with a ToJSON and ReadJSON
 * pair for each of them. ToJSON fills an ordered_json, which keeps insertion order, so the order
 * of the Put calls is the order of keys in the output. ReadJSON hands each key and its field to
 * the Reader, and adds no defaults or checks of its own. The two halves share nothing but the key
 * strings, so a key renamed or added in one must change in the other too, or the field is lost
 * between saving and loading.
 */
#include "garnock/records/state_records_access.h"

#include "base/json_write.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

ordered_json KeyGrant::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "app", App);
  Put(o, "budget", Budget);
  PutUnlessEmpty(o, "expires", Expires);
  Put(o, "created", Created);
  PutUnlessEmpty(o, "from", From);
  return o;
}

void KeyGrant::ReadJSON(const base::json::Reader& r) {
  r.get("app", App);
  r.get("budget", Budget);
  r.get("expires", Expires);
  r.get("created", Created);
  r.get("from", From);
}

ordered_json APIKey::ToJSON() const {
  ordered_json o = ordered_json::object();
  // ID is the first 12 characters of Hash but is stored next to it. ReadJSON takes both as they
  // stand and does not derive one from the other.
  Put(o, "id", ID);
  Put(o, "hash", Hash);
  Put(o, "tenant", Tenant);
  Put(o, "class", Class);
  // The request limit is written even at 0, while the token limits below are left out then.
  // TenantLimits differs: it leaves out all three.
  Put(o, "rpm", RPM);
  PutUnlessEmpty(o, "tpm", TPM);
  PutUnlessEmpty(o, "tpd", TPD);
  PutUnlessEmpty(o, "disabled", Disabled);
  PutUnlessEmpty(o, "note", Note);
  PutUnlessEmpty(o, "created", Created);
  // Left out when the optional is unset, which is how an ordinary key differs from a delegated
  // one.
  PutUnlessEmpty(o, "grant", Grant);
  PutUnlessEmpty(o, "device", Device);
  PutUnlessEmpty(o, "name", Name);
  return o;
}

void APIKey::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("hash", Hash);
  r.get("tenant", Tenant);
  r.get("class", Class);
  r.get("rpm", RPM);
  r.get("tpm", TPM);
  r.get("tpd", TPD);
  r.get("disabled", Disabled);
  r.get("note", Note);
  r.get("created", Created);
  r.get("grant", Grant);
  r.get("device", Device);
  r.get("name", Name);
}

ordered_json invite::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "credits", Credits);
  Put(o, "uses", Uses);
  // Written at 0 too, so a fresh invite shows its count beside "uses".
  Put(o, "used", Used);
  Put(o, "expires", Expires);
  Put(o, "rpm", RPM);
  PutUnlessEmpty(o, "note", Note);
  Put(o, "issuer", Issuer);
  PutUnlessEmpty(o, "tenants", Tenants);
  Put(o, "created", Created);
  PutUnlessEmpty(o, "revoked", Revoked);
  return o;
}

void invite::ReadJSON(const base::json::Reader& r) {
  r.get("credits", Credits);
  r.get("uses", Uses);
  r.get("used", Used);
  r.get("expires", Expires);
  r.get("rpm", RPM);
  r.get("note", Note);
  r.get("issuer", Issuer);
  r.get("tenants", Tenants);
  r.get("created", Created);
  r.get("revoked", Revoked);
}

ordered_json emailCode::ToJSON() const {
  // The address is not among the fields; whoever holds the record must keep it alongside.
  ordered_json o = ordered_json::object();
  Put(o, "hash", Hash);
  Put(o, "sent", Sent);
  Put(o, "expires", Expires);
  Put(o, "tries", Tries);
  return o;
}

void emailCode::ReadJSON(const base::json::Reader& r) {
  r.get("hash", Hash);
  r.get("sent", Sent);
  r.get("expires", Expires);
  r.get("tries", Tries);
}

ordered_json TenantLimits::ToJSON() const {
  // With all three limits 0 nothing is put below. Starting from object() makes that result {},
  // where a default-constructed ordered_json would be null.
  ordered_json o = ordered_json::object();
  PutUnlessEmpty(o, "rpm", RPM);
  PutUnlessEmpty(o, "tpm", TPM);
  PutUnlessEmpty(o, "tpd", TPD);
  return o;
}

void TenantLimits::ReadJSON(const base::json::Reader& r) {
  r.get("rpm", RPM);
  r.get("tpm", TPM);
  r.get("tpd", TPD);
}

ordered_json dayTokens::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "tokens", Tokens);
  return o;
}

void dayTokens::ReadJSON(const base::json::Reader& r) {
  r.get("day", Day);
  r.get("tokens", Tokens);
}

ordered_json joinToken::ToJSON() const {
  ordered_json o = ordered_json::object();
  PutUnlessEmpty(o, "device", Device);
  Put(o, "role", Role);
  Put(o, "expires", Expires);
  PutUnlessEmpty(o, "bind_id", BindID);
  PutUnlessEmpty(o, "note", Note);
  Put(o, "issuer", Issuer);
  PutUnlessEmpty(o, "trust", Trust);
  // "used_by" and "used_at" are absent until filled, so an unused token carries neither.
  PutUnlessEmpty(o, "used_by", UsedBy);
  PutUnlessEmpty(o, "owner", Owner);
  PutUnlessEmpty(o, "used_at", UsedAt);
  return o;
}

void joinToken::ReadJSON(const base::json::Reader& r) {
  r.get("device", Device);
  r.get("role", Role);
  r.get("expires", Expires);
  r.get("bind_id", BindID);
  r.get("note", Note);
  r.get("issuer", Issuer);
  r.get("trust", Trust);
  r.get("used_by", UsedBy);
  r.get("owner", Owner);
  r.get("used_at", UsedAt);
}

ordered_json enrollment::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "role", Role);
  Put(o, "last", Last);
  return o;
}

void enrollment::ReadJSON(const base::json::Reader& r) {
  r.get("role", Role);
  r.get("last", Last);
}

// Covers the site alone; the Seen time that siteEntry keeps beside it is not written.
ordered_json Site::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "name", Name);
  Put(o, "url", URL);
  PutUnlessEmpty(o, "region", Region);
  Put(o, "gateway", Gateway);
  return o;
}

void Site::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("url", URL);
  r.get("region", Region);
  r.get("gateway", Gateway);
}

ordered_json vaultRecord::ToJSON() const {
  ordered_json o = ordered_json::object();
  // Revision and blob are written even when empty: a default record gives {"rev":0,"blob":""}.
  Put(o, "rev", Rev);
  Put(o, "blob", Blob);
  PutUnlessEmpty(o, "updated", Updated);
  return o;
}

void vaultRecord::ReadJSON(const base::json::Reader& r) {
  r.get("rev", Rev);
  r.get("blob", Blob);
  r.get("updated", Updated);
}

}  // namespace garnock
