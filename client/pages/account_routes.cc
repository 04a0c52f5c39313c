// The account routes: what the pages and the command line see and change of the user's
// account on the network. The account lives on the gateway; the client keeps the key
// ("api.key") and the account name and gateway address (settings).
#include <nlohmann/json.hpp>

#include "base/http/url.h"
#include "base/strings.h"
#include "client/pages/routes.h"
#include "client/speech/speech_kit.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// The longer limit is for signup, recovery and merging; the shorter one is for looking up a key's
// account and making a new recovery code.
constexpr base::Duration kAccountCall = base::kSecond * 30;
constexpr base::Duration kShortCall = base::kSecond * 20;

// Missing keys, values that are not strings and bodies that are not objects all give "", so
// handlers need just one emptiness test. The value is trimmed as well: " alice " gives "alice" and
// " " gives "".
std::string field(const json& body, const char* key) {
  auto it = body.is_object() ? body.find(key) : body.end();
  return it != body.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : "";
}

// Has to run before writeJSON, because headers go out ahead of the body. It keeps keys and
// recovery codes out of the browser's cache.
void noStore(ResponseWriter& w) { w.header().Set("Cache-Control", "no-store"); }

ordered_json shareJSON(const ShareStatus& st) {
  return ordered_json{{"state", st.State},
                      {"detail", st.Detail},
                      {"engine", st.Engine},
                      {"since", st.Since},
                      {"restarts", st.Restarts}};
}

// The tenant that GET "/v1/account" names for the key.
base::Result<std::string> tenantOf(const base::Context& ctx, const Platform& p, std::string_view key) {
  // An answer without a string tenant is a success with an empty name, distinct from the error
  // returned when the request fails.
  json view;
  BASE_RETURN_IF_ERROR(p.Do(ctx, "GET", "/v1/account", key, nullptr, &view));
  auto t = view.is_object() ? view.find("tenant") : view.end();
  return t != view.end() && t->is_string() ? t->get<std::string>() : "";
}

// On false the 500 has already been written, so the caller must return without replying again.
// Callers set the account name only after true, which keeps a name from being stored for a key
// that was not.
bool keep(ResponseWriter& w, Store& store, std::string_view key, std::string_view prefix) {
  if (auto kept = store.SetKey(key); !kept) {
    writeErr(w, 500, std::string(prefix) + kept.error().message());
    return false;
  }
  return true;
}

void setAccount(Store& store, const std::string& account) {
  (void)store.Update([&](Config& c) { c.Account = account; });
}

}  // namespace

void writePlatformErr(ResponseWriter& w, const base::Error& err) {
  writeErr(w, statusForPlatformError(err), err.message());
}

// The handlers hold the server by reference, so it must outlive the mux. contrib, Speech, Updater
// and endpoints may be null and are tested before use; store and platform are used directly.
void registerAccountRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/state", [&s](ResponseWriter& w, Request&) {
    const Config cfg = s.store.Get();
    const bool signedIn = !s.store.Key().empty();
    ordered_json o;
    o["version"] = s.Version;
    o["gateway"] = cfg.Gateway;
    o["account"] = cfg.Account;
    o["signed_in"] = signedIn;
    o["email"] = cfg.Email;
    // An account name that starts with "try-" counts as a trial only while a key is stored.
    o["trial"] = signedIn && cfg.Account.starts_with("try-");
    o["consent"] = cfg.Consent ? ToJSON(*cfg.Consent) : ordered_json(nullptr);
    o["consent_current"] = consentCurrent(cfg);
    o["consent_version"] = kConsentVersion;
    o["consent_default"] = ToJSON(DefaultConsent());
    o["share"] = shareJSON(s.contrib ? s.contrib->Status() : ShareStatus{});
    // push_back turns the null into an array, so the page gets null, not [], when there is no
    // contributor or it has no GPUs.
    ordered_json gpus = nullptr;
    if (s.contrib) {
      for (const GPU& g : s.contrib->GPUs()) gpus.push_back(ToJSON(g));
    }
    o["gpus"] = std::move(gpus);
    // What would stop sharing, or the local voice, for a file nothing can check: the
    // consent view and the Voice view say it before the person starts.
    o["share_refused"] = s.contrib ? s.contrib->DownloadRefusal() : std::string();
    const speechKind* voice = findSpeechKind("tts");
    o["voice_refused"] = s.Speech && voice ? speechRefusal(s.Speech->Dir, *voice) : std::string();
    o["autostart"] = s.Auto.Enabled();
    o["update"] = s.Updater ? ordered_json(s.Updater->View()) : ordered_json::object();
    o["autostart_ok"] = true;
    o["auto_update"] = autoUpdate(cfg);
    writeJSON(w, 200, o);
  });

  mux.Handle("POST /api/signup", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    const std::string invite = field(body, "invite_code"), account = field(body, "account");
    if (invite.empty() || account.empty()) return writeErr(w, 400, "要填邀请码和账户名");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kAccountCall);
    // A pasted trial key turns that trial into the named account.
    auto creds = invite.starts_with("sk-tam-") ? s.platform->Claim(ctx, invite, account)
                                               : s.platform->Signup(ctx, invite, account);
    cancel();
    if (!creds) return writePlatformErr(w, creds.error());
    if (!keep(w, s.store, creds->Key, "could not keep the key: ")) return;
    setAccount(s.store, account);
    noStore(w);
    writeJSON(w, 200, ordered_json{{"account", account}, {"recovery_code", creds->RecoveryCode}});
  });

  mux.Handle("POST /api/recover", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    const std::string account = field(body, "account"), code = field(body, "code");
    if (account.empty() || code.empty()) return writeErr(w, 400, "要填账户名和恢复码");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kAccountCall);
    auto rec = s.platform->Recover(ctx, account, code);
    cancel();
    if (!rec) {
      // A 401 refuses the pair of name and code, so it gets its own text instead of the
      // platform's.
      if (auto api = AsAPIError(rec.error()); api && api->Status == 401) return writeErr(w, 401, "账户名或找回码不对");
      return writePlatformErr(w, rec.error());
    }
    if (!keep(w, s.store, rec->Key, "could not keep the key: ")) return;
    setAccount(s.store, account);
    noStore(w);
    writeJSON(w, 200,
              ordered_json{{"account", account}, {"recovery_code", rec->RecoveryCode}, {"retired", rec->RevokedKeys}});
  });

  mux.Handle("POST /api/recovery-code", [&s](ResponseWriter& w, Request& r) {
    const std::string key = s.store.Key();
    if (key.empty()) return writeErr(w, 401, "还没有登录");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kShortCall);
    auto code = s.platform->NewRecoveryCode(ctx, key);
    cancel();
    if (!code) return writePlatformErr(w, code.error());
    noStore(w);
    writeJSON(w, 200, ordered_json{{"recovery_code", *code}});
  });

  mux.Handle("POST /api/signin", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    // Without this, field would turn a body such as 42 into an empty key and the platform would be
    // asked about it.
    if (!body.is_object()) return writeErr(w, 400, kUnreadableRequest);
    const std::string key = field(body, "api_key");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kShortCall);
    // The key is tried on the platform before it is stored, and the account name comes from that
    // answer, not from the page.
    auto tenant = tenantOf(ctx, *s.platform, key);
    cancel();
    if (!tenant) {
      if (auto api = AsAPIError(tenant.error()); api && (api->Status == 401 || api->Status == 403)) {
        return writeErr(w, 401, "平台不认这个密钥");
      }
      return writePlatformErr(w, tenant.error());
    }
    if (!keep(w, s.store, key, "")) return;
    setAccount(s.store, *tenant);
    writeJSON(w, 200, ordered_json{{"account", *tenant}});
  });

  mux.Handle("POST /api/account/merge", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    // Read once, so the merge and the later check speak about the same old key even if the store
    // changes meanwhile.
    const std::string current = s.store.Key();
    const std::string target = field(body, "target_key");
    if (current.empty()) return writeErr(w, 401, "请先登录");
    if (target.empty()) return writeErr(w, 400, "要填目标账户的密钥");
    if (target == current) return writeErr(w, 400, "这是本账户自己的密钥");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kAccountCall);
    auto merged = s.platform->Merge(ctx, target, current);
    cancel();
    if (!merged) {
      auto api = AsAPIError(merged.error());
      if (api && api->Status == 404) return writeErr(w, 404, "平台还没有开放账户合并");
      // A status below 500 is a refusal, passed on as it came. A status of 500 or more, or an
      // error with no platform status, leaves the outcome open and goes on to the check.
      if (api && api->Status < 500) return writeErr(w, api->Status, api->Message);
      // The merge may have gone through before the answer was lost: then the old key is
      // gone and the target key names the account. The check runs on its own time, so it
      // finishes even when the page has left.
      auto [check, done] = base::WithTimeout(base::Background(), kShortCall);
      // Both lookups share the one 20-second limit. The old key is asked first, because the target
      // matters only if the old key fails.
      auto old = tenantOf(check, *s.platform, current);
      // Holds an error until the target is asked; if the old key still works, the handler returns
      // before this is read.
      base::Result<std::string> now = base::Error("");
      if (!old) now = tenantOf(check, *s.platform, target);
      done();
      auto oldAPI = old ? std::nullopt : AsAPIError(old.error());
      // Only a 401 for the old key counts as proof of the merge. If it still names an account, or
      // its lookup fails in another way such as a timeout, the first error stands.
      if (!oldAPI || oldAPI->Status != 401) return writePlatformErr(w, merged.error());
      if (!now) return writePlatformErr(w, now.error());
      if (now->empty()) return writePlatformErr(w, merged.error());
      // The lost answer held the amounts, so only the account name is known and the other fields
      // keep their defaults.
      merged = MergeResult{.To = *now};
    }
    // The old key is gone on the platform by now, so keeping nothing is not a way back.
    if (auto kept = s.store.SetKey(target); !kept) {
      // Returns before setAccount, so the account name does not move on without its key.
      return writeErr(w, 500,
                      "merged, but the new key could not be kept (" + kept.error().message() +
                          "): sign in again with the target account's key");
    }
    setAccount(s.store, merged->To);
    noStore(w);
    writeJSON(w, 200,
              ordered_json{{"account", merged->To},
                           {"earned", merged->Earned},
                           {"purchased", merged->Purchased},
                           {"nodes", merged->Nodes},
                           {"keys_disabled", merged->KeysDisabled},
                           {"gift_left_behind", merged->Gift}});
  });

  mux.Handle("POST /api/signout", [&s](ResponseWriter& w, Request&) {
    // Sharing ends before the key is emptied, so it does not run on for an account that is signed
    // out.
    if (s.contrib) s.contrib->Stop();
    (void)s.store.SetKey("");
    setAccount(s.store, "");
    writeJSON(w, 200, ordered_json{{"ok", true}});
  });

  mux.Handle("POST /api/gateway", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    std::string address = field(body, "gateway");
    while (address.ends_with('/')) address.pop_back();
    auto u = base::http::ParseURL(address);
    if (!u || (u->scheme != "https" && u->scheme != "http") || u->hostname().empty()) {
      return writeErr(w, 400, "网关地址要写成 https://主机名 这样");
    }
    // The key and the recovery codes would travel in the clear.
    if (auto ok = checkGatewayAddress(address); !ok) return writeErr(w, 400, ok.error().message());
    // The checks are done by here, so a refused address changes nothing and leaves sharing as it
    // was. The new one then goes to the settings, the platform client and, if present, the
    // endpoint list, which must agree.
    if (s.contrib) s.contrib->Stop();
    (void)s.store.Update([&](Config& c) { c.Gateway = address; });
    s.platform->SetBase(address);
    if (s.endpoints) s.endpoints->SetPrimary(address);
    writeJSON(w, 200, ordered_json{{"gateway", address}});
  });

  mux.Handle("POST /api/key/reveal", [&s](ResponseWriter& w, Request&) {
    const std::string key = s.store.Key();
    if (key.empty()) return writeErr(w, 401, "还没有登录");
    noStore(w);
    writeJSON(w, 200, ordered_json{{"api_key", key}});
  });
}

}  // namespace client
