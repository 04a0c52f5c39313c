/*
 * Turns a task's key and bundle into JSON and back, and seals and opens what travels with the
 * task. A bundle is tied to its task twice: the keyring is made from the master key and the task's
 * name, and the manifest inside must carry that same name, which is compared on sealing and again
 * on opening. Webhook payloads are opened with the host's own key instead, with the task ID as
 * associated data. One bad file name refuses a whole bundle, while a bad wake event is merely
 * skipped.
 */
#include "agent/hive/bundle.h"

#include <nlohmann/json.hpp>

#include "agent/cell/paths.h"
#include "base/encoding.h"
#include "base/json_write.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// The two keys are written even when empty, so a task without a model key still has "model_key":""
// in its text.
ordered_json TaskKey::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "master", Master);
  Put(o, "model_key", ModelKey);
  PutUnlessEmpty(o, "model_url", ModelURL);
  PutUnlessEmpty(o, "grants", Grants);
  PutUnlessEmpty(o, "model_key_until", ModelKeyUntil);
  return o;
}

void TaskKey::ReadJSON(const base::json::Reader& r) {
  r.get("master", Master);
  r.get("model_key", ModelKey);
  r.get("model_url", ModelURL);
  r.get("grants", Grants);
  r.get("model_key_until", ModelKeyUntil);
}

// The size is tested after decoding, so 62 digits (31 bytes) and 66 digits (33 bytes) fail just as
// a non-hex digit does.
base::Result<std::string> TaskKey::master() const {
  auto key = base::HexDecode(Master);
  if (!key || key->size() != kMasterKeySize) return base::Error("the envelope has no valid master key");
  return *key;
}

ordered_json TaskBundle::ToJSON() const {
  ordered_json o = ordered_json::object();
  o["manifest"] = manifest.toJSON();
  if (!Files.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& f : Files) a.push_back(f.toJSON());
    o["files"] = std::move(a);
  }
  return o;
}

void TaskBundle::ReadJSON(const base::json::Reader& r) {
  r.get("manifest", manifest);
  r.get("files", Files);
}

// The name goes into the keyring, so with another prefix the bundles already sealed would no
// longer open.
std::string HiveAgentName(std::string_view taskID) { return "hive-" + std::string(taskID); }

base::Result<std::string> sealBundle(std::string_view master, std::string_view taskID, const TaskBundle& bundle) {
  const std::string name = HiveAgentName(taskID);
  if (bundle.manifest.name != name) return base::Errorf("the manifest must be named {}", name);
  auto keys = NewKeyring(master, name);
  if (!keys) return keys.error();
  return (*keys)->seal("bundle", base::json::Canonical(bundle.ToJSON()));
}

base::Result<TaskBundle> openBundle(const Keyring& keys, std::string_view taskID, std::string_view sealed) {
  auto plain = keys.open("bundle", sealed);
  if (!plain) return plain.error();
  TaskBundle b;
  if (auto ok = base::json::Decode(*plain, b); !ok) return ok.error();
  // Opening proves only which keyring sealed the bundle. One sealed under the right keys can still
  // name another task, so the manifest is compared too.
  if (b.manifest.name != HiveAgentName(taskID)) return base::Error("the bundle is for another task");
  for (const auto& f : b.Files) {
    if (!safeRel(f.Name)) return base::Errorf("input file {} is not a plain relative path", base::Quote(f.Name));
  }
  return b;
}

base::Result<std::string> openHook(const SealKey& hostKey, std::string_view taskID, std::string_view sealed) {
  return hostKey.Open(sealed, SealAAD(taskID, "webhook"));
}

namespace {

struct wakeEventBody {
  std::string Text, Nonce;
  void ReadJSON(const base::json::Reader& r) {
    r.get("text", Text);
    r.get("nonce", Nonce);
  }
};

// The first 64 characters (not bytes) and "…" when the nonce is longer.
std::string cutNonce(const std::string& nonce) {
  size_t i = 0;
  for (int n = 0; i < nonce.size(); ++n) {
    if (n == 64) return nonce.substr(0, i) + "…";
    const unsigned char c = nonce[i];
    // The lead byte gives the character's length, so the cut falls between characters. With 70
    // letters the loop stops at n = 64 and keeps 64; with exactly 64, i reaches the end first and
    // the nonce comes back whole.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return nonce;
}

}  // namespace

std::vector<WakeMessage> openEvents(const Keyring& keys, const SealKey* hostKey, std::string_view taskID,
                                    const std::vector<HostEvent>& events) {
  std::vector<WakeMessage> out;
  for (const HostEvent& e : events) {
    // An empty Hook marks an event sealed in Box with the task's keyring; any other is a webhook
    // sealed to the host.
    if (e.Hook.empty()) {
      auto plain = keys.open("event", e.Box);
      if (!plain) continue;
      wakeEventBody b;
      if (!base::json::Decode(*plain, b)) continue;
      out.push_back(WakeMessage{e.Seq, b.Text, e.At, "", cutNonce(b.Nonce)});
      continue;
    }
    if (!hostKey) continue;
    auto payload = openHook(*hostKey, taskID, e.Hook);
    if (!payload) continue;
    // A webhook payload may hold any bytes, so invalid UTF-8 is replaced before it becomes message
    // text.
    out.push_back(WakeMessage{e.Seq, base::ToValidUTF8(*payload), e.At, "webhook", ""});
  }
  return out;
}

}  // namespace agent
