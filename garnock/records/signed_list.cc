/*
 * Converts the front, relay and site lists and their signed envelope to JSON and back. A list is
 * first written to text, that text becomes the envelope's Body, and a reader goes the other way:
 * envelope first, then the list from Body. The three lists share one shape, two times followed by
 * an array.
 */
#include "garnock/records/signed_list.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_write.h"

namespace garnock {

nlohmann::ordered_json FrontToJSON(const Front& f) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "addr", f.Addr);
  base::json::PutUnlessEmpty(o, "site", f.Site);
  return o;
}

void FrontReadJSON(Front& f, const base::json::Reader& r) {
  r.get("addr", f.Addr);
  r.get("site", f.Site);
}

nlohmann::ordered_json FrontList::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "issued", Issued);
  base::json::Put(o, "expires", Expires);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Front& f : Fronts) list.push_back(FrontToJSON(f));
  // Assigned directly, so a list without fronts still writes "fronts":[].
  o["fronts"] = std::move(list);
  return o;
}

void FrontList::ReadJSON(const base::json::Reader& r) {
  r.get("issued", Issued);
  r.get("expires", Expires);
  // Elements are appended below, so without this a reused record would keep its old fronts. It
  // comes before the array check, so a missing or non-array "fronts" leaves the list empty.
  Fronts.clear();
  base::json::Reader list = r.member("fronts");
  if (!list.isArray()) return;
  for (size_t i = 0; i < list.size(); ++i) {
    Front f;
    FrontReadJSON(f, list.element(i));
    Fronts.push_back(std::move(f));
  }
}

nlohmann::ordered_json RelayList::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "issued", Issued);
  base::json::Put(o, "expires", Expires);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const relay::RelayInfo& r : Relays) list.push_back(r.ToJSON());
  o["relays"] = std::move(list);
  return o;
}

void RelayList::ReadJSON(const base::json::Reader& r) {
  r.get("issued", Issued);
  r.get("expires", Expires);
  r.get("relays", Relays);
}

nlohmann::ordered_json SiteList::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "issued", Issued);
  base::json::Put(o, "expires", Expires);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Site& s : Sites) list.push_back(s.ToJSON());
  o["sites"] = std::move(list);
  return o;
}

void SiteList::ReadJSON(const base::json::Reader& r) {
  r.get("issued", Issued);
  r.get("expires", Expires);
  r.get("sites", Sites);
}

nlohmann::ordered_json SignedRelayList::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Body goes in as bytes and not as a nested object, so writing the envelope cannot reformat the
  // text that Signature covers.
  base::json::PutBytes(o, "body", Body);
  base::json::PutBytes(o, "signature", Signature);
  base::json::PutBytesUnlessEmpty(o, "chain", Chain);
  return o;
}

// Only decodes; checking Signature against Body is a separate step, which needs Body unchanged.
void SignedRelayList::ReadJSON(const base::json::Reader& r) {
  r.getBytes("body", Body);
  r.getBytes("signature", Signature);
  r.getBytes("chain", Chain);
}

}  // namespace garnock
