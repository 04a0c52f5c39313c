// E-mail codes: the gateway asks for a one-time code for an address and delivers it; the
// controller keeps only its digest and checks it when the person gives it back (key
// rotation, and install's registration by e-mail).
#include "garnock/access/email.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/email.h"
#include "base/http/request.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

// The labels keep an e-mail code's digest and a device's digest apart from each other and
// from every other digest the controller stores. Changing either voids every code, key
// binding and install already stored.
constexpr std::string_view kCodeLabel = "email:";
constexpr std::string_view kDeviceLabel = "install:";
static_assert(kCodeLabel.size() == 6 && kDeviceLabel.size() == 8);

constexpr size_t kMaxEmail = 254;
constexpr int64_t kCodeBodyLimit = 1024;
constexpr uint32_t kCodeRange = 1000000;
constexpr base::Duration kCodeLife = base::kSecond * 600;
constexpr base::Duration kResendAfter = base::kSecond * 60;
constexpr int64_t kMaxTries = 5;

struct emailCodeRequest {
  std::string Email{};
  void ReadJSON(const base::json::Reader& r) { r.get("email", Email); }
};

// Uniform over 0-999999: draws that fall in the incomplete last block of the 32-bit range
// are drawn again, so no code is likelier than another.
std::string drawCode() {
  constexpr uint64_t kSpan = uint64_t(1) << 32;
  constexpr uint64_t kLimit = kSpan - kSpan % kCodeRange;
  for (;;) {
    const std::string b = base::crypto::RandomBytes(4);
    uint32_t v;
    std::memcpy(&v, b.data(), sizeof v);
    if (v < kLimit) return fmt::format("{:06d}", v % kCodeRange);
  }
}

}  // namespace

std::string normalizeEmail(std::string_view text) {
  std::string e = base::NormalizeEmail(text);
  return e.size() > kMaxEmail ? "" : e;
}

bool validDeviceID(std::string_view id) {
  if (id.size() < 32 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string deviceBinding(std::string_view deviceID) {
  std::string text(kDeviceLabel);
  text += deviceID;
  return tokenHash(text);
}

std::string emailCodeDigest(std::string_view email, std::string_view code) {
  std::string text(kCodeLabel);
  text += email;
  text += ':';
  text += code;
  return tokenHash(text);
}

void Controller::emailCode(base::http::ResponseWriter& w, base::http::Request& r) {
  emailCodeRequest req;
  auto body = r.ReadBody(kCodeBodyLimit);
  if (refusedTooLarge(w, body)) return;
  std::string email;
  if (body && base::json::Decode(*body, req)) email = normalizeEmail(req.Email);
  if (email.empty()) return base::http::WriteError(w, "need a valid e-mail address", 400);
  const std::string code = drawCode();
  base::Time expires;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    if (auto it = emailCodes.find(email); it != emailCodes.end() && now - it->second.Sent < kResendAfter) {
      return base::http::WriteError(w, "a code was sent a moment ago; wait a minute", 429);
    }
    // A code nobody received must not hold the next request off, so a failed save takes
    // the new code, the one it replaced and the pruned ones back.
    undoLog undo;
    std::vector<std::string> gone;
    for (const auto& [addr, c] : emailCodes) {
      if (now.After(c.Expires)) gone.push_back(addr);
    }
    for (const std::string& addr : gone) {
      undo.keep(emailCodes, addr);
      emailCodes.erase(addr);
    }
    undo.keep(emailCodes, email);
    expires = now + kCodeLife;
    emailCodes[email] = ::garnock::emailCode{.Hash = emailCodeDigest(email, code), .Sent = now, .Expires = expires};
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  base::json::Put(out, "code", code);
  base::json::Put(out, "expires", expires);
  writeJSONResp(w, out);
}

base::Result<void> Controller::checkEmailCodeLocked(const std::string& email, const std::string& code) {
  auto it = emailCodes.find(email);
  if (it == emailCodes.end() || Now().After(it->second.Expires)) {
    return base::Error("the code has expired; ask for a new one");
  }
  if (it->second.Tries >= kMaxTries) return base::Error("too many wrong codes; ask for a new one");
  if (base::crypto::ConstantTimeEqual(emailCodeDigest(email, base::TrimSpace(code)), it->second.Hash)) {
    emailCodes.erase(it);
    return {};
  }
  ++it->second.Tries;
  return base::Error("the code is wrong");
}

}  // namespace garnock
