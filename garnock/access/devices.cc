// The devices view: each installation that holds a key of the account, with what it spent
// and what the nodes it contributed earned, and the account's nodes of no device.
#include "garnock/access/devices.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_write.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

constexpr size_t kDeviceNameChars = 40;

// The length of the UTF-8 sequence that starts with `lead`; a stray byte counts as one.
size_t seqLen(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Bytes from 0xF8 up also reach this line and count as one, since four-byte leads have already
  // returned.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Unicode's white space, as the code point of one sequence.
bool isSpace(std::string_view ch) {
  // Covers the blank and the range from tab to carriage return.
  if (ch.size() == 1) return ch[0] == ' ' || (ch[0] >= '\t' && ch[0] <= '\r');
  // Compared as whole sequences, so the caller must pass exactly one character, as cut by seqLen.
  static const std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                          "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                          "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  return std::find(std::begin(wide), std::end(wide), ch) != std::end(wide);
}

}  // namespace

// Works in one pass: white space is not copied but remembered, and a single blank is written once
// another character follows. So "my\tlaptop\n\nat  home" becomes "my laptop at home".
std::string cleanDeviceName(std::string_view name) {
  std::string out;
  size_t chars = 0;
  bool blank = false;  // a run of white space waits for the next character
  for (size_t i = 0; i < name.size() && chars < kDeviceNameChars;) {
    // Clamped to what is left, so a sequence cut off at the end of the input is not read past it.
    const size_t n = std::min(seqLen(static_cast<unsigned char>(name[i])), name.size() - i);
    const std::string_view ch = name.substr(i, n);
    i += n;
    if (isSpace(ch)) {
      // White space before the first character sets nothing, which drops it.
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out += ' ';
      blank = false;
      // The blank takes up one of the 40 places, so it may be the one that ends the loop.
      if (++chars == kDeviceNameChars) break;
    }
    out += ch;
    ++chars;
  }
  return out;
}

// Nodes that never registered have an empty name and so come first.
void sortByName(std::vector<OwnedNode>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const OwnedNode& a, const OwnedNode& b) { return a.Name < b.Name; });
}

// The order of the calls is the order of the fields in the answer. Fields written with Put appear
// even when false or zero, so a node known only by its owner still shows "online" and "released".
ordered_json OwnedNode::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  Put(o, "name", Name);
  Put(o, "trust", Trust);
  Put(o, "online", Online);
  PutUnlessEmpty(o, "serving", Serving);
  PutUnlessEmpty(o, "quarantined", Quarantined);
  PutUnlessEmpty(o, "machine", Machine);
  Put(o, "released", Released);
  PutUnlessEmpty(o, "standby", Standby);
  PutUnlessEmpty(o, "standby_gpus", StandbyGPUs);
  PutUnlessEmpty(o, "standby_detail", StandbyDetail);
  return o;
}

ordered_json DeviceView::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "key_id", KeyID);
  Put(o, "name", Name);
  PutUnlessEmpty(o, "created", Created);
  PutUnlessEmpty(o, "last_used", LastUsed);
  PutUnlessEmpty(o, "disabled", Disabled);
  Put(o, "spent", Spent);
  Put(o, "earned", Earned);
  Put(o, "nodes", Nodes);
  return o;
}

ordered_json DevicesView::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "account", Account);
  PutUnlessEmpty(o, "email", Email);
  Put(o, "available", Available);
  Put(o, "earned", Earned);
  Put(o, "pending", Pending);
  Put(o, "spent", Spent);
  Put(o, "devices", Devices);
  Put(o, "unassigned", Unassigned);
  PutUnlessEmpty(o, "standby", Standby);
  return o;
}

// Starts from the bare ID and fills in what each map knows. A node missing from a map keeps that
// field's default, so a node that never registered still gives a usable entry. The caller holds
// mu.
OwnedNode Controller::ownedNodeLocked(const std::string& node, base::Time t) const {
  OwnedNode n{.ID = node};
  if (auto d = nodes.find(node); d != nodes.end()) {
    n.Name = d->second.Node;
    n.Machine = d->second.Machine;
  }
  if (auto level = trust.find(node); level != trust.end()) n.Trust = level->second;
  // The limit is inclusive: a node last seen exactly LostAfter ago is still online, and one never
  // seen is not.
  if (auto last = seen.find(node); last != seen.end()) n.Online = t - last->second <= LostAfter;
  if (auto a = assigned.find(node); a != assigned.end()) n.Serving = a->second.Model;
  n.Quarantined = quarantined.count(node) != 0;
  if (auto e = nodeEarn.find(node); e != nodeEarn.end()) n.Released = e->second;
  const standbyState st = standbyStatusLocked(node, t);
  n.Standby = st.State;
  n.StandbyGPUs = st.GPUs;
  n.StandbyDetail = st.Detail;
  return n;
}

// Gathers everything under mu in one go, so that the figures belong to the same moment, then sorts
// and writes its own copies after the lock is released.
void Controller::devices(base::http::ResponseWriter& w, base::http::Request& r) {
  DevicesView out;
  out.Account = r.PathValue("tenant");
  {
    std::lock_guard lock(mu);
    const base::Time t = Now();
    // Must run before any figure is read: it pays out held earnings that have fallen due, which
    // changes the account's totals and the nodes' released credits alike.
    releaseForViewLocked(t);
    auto it = accounts.find(out.Account);
    if (it == accounts.end() || it->second == nullptr) return base::http::WriteError(w, "no such account", 404);
    const Account& a = *it->second;
    out.Email = a.Email;
    out.Available = a.Balance();
    out.Earned = a.Earned;
    out.Pending = a.PendingTotal();
    out.Spent = a.Spent;

    // A key that has spent nothing has no entry and counts as zero.
    auto spentOf = [&](const std::string& id) {
      auto s = keySpent.find(id);
      return s == keySpent.end() ? 0.0 : s->second;
    };
    const std::vector<APIKey> keys = tenantKeysLocked(out.Account);
    std::map<std::string, DeviceView> byKey;
    for (const APIKey& k : keys) {
      // Only keys bound to a device open an entry. Plain keys are left out, and delegated ones are
      // added in the next loop.
      if (k.Device.empty() || k.Grant) continue;
      DeviceView& d = byKey[k.ID];
      d = DeviceView{.KeyID = k.ID, .Name = k.Name, .Created = k.Created, .Disabled = k.Disabled, .Spent = spentOf(k.ID)};
      if (auto used = keyLastUsed.find(k.ID); used != keyLastUsed.end()) d.LastUsed = used->second;
    }
    // A second pass, because a delegated key may be listed before the device key it came from.
    // Spend of a key delegated from a plain key finds no device and is left out here, though the
    // account's own total is not affected.
    for (const APIKey& k : keys) {
      if (!k.Grant) continue;
      if (auto d = byKey.find(k.Grant->From); d != byKey.end()) d->second.Spent += spentOf(k.ID);
    }
    for (const auto& [node, owner] : owners) {
      if (owner != out.Account) continue;
      OwnedNode n = ownedNodeLocked(node, t);
      auto dev = nodeDevice.find(node);
      // A node counts as unassigned both when it has no device and when its device key is not
      // among this account's.
      auto d = dev == nodeDevice.end() ? byKey.end() : byKey.find(dev->second);
      if (d == byKey.end()) {
        out.Unassigned.push_back(std::move(n));
        continue;
      }
      // Read before n is moved away on the next line.
      d->second.Earned += n.Released.Credits;
      d->second.Nodes.push_back(std::move(n));
    }
    for (auto& [id, d] : byKey) {
      // Rounded once, after adding up: 0.1234567 and 1.5 give 1.6234567, shown as 1.623457.
      d.Spent = round6(d.Spent);
      d.Earned = round6(d.Earned);
      out.Devices.push_back(std::move(d));
    }
    out.Standby = standbyViewLocked(out.Account, t);
  }
  for (DeviceView& d : out.Devices) sortByName(d.Nodes);
  std::sort(out.Devices.begin(), out.Devices.end(), [](const DeviceView& a, const DeviceView& b) {
    // byKey runs by key ID, so devices are put in order of creation here; equal times fall back to
    // the ID, which keeps the order fixed between calls.
    return a.Created != b.Created ? a.Created < b.Created : a.KeyID < b.KeyID;
  });
  sortByName(out.Unassigned);
  writeJSONResp(w, out.ToJSON());
}

}  // namespace garnock
