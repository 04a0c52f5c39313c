/*
 * Obtains a trial key for a solved hash puzzle and can later merge that trial into another
 * account. startTrial runs the steps in a fixed order: fetch the challenge, search for a nonce,
 * trade it for a key, read the account with that key, and only then write to the store. foldTrial
 * is called separately, with the old key and account name passed in by the caller.
 */
#include "client/platform/trial.h"

#include <openssl/sha.h>

#include <charconv>

#include <nlohmann/json.hpp>

namespace client {
namespace {

constexpr uint64_t kCheckEvery = 4096;

// Counts whole zero bytes, then the top zero bits of the first other byte: 00 1f gives 8 + 3 = 11.
int zeroBits(const unsigned char* digest) {
  int n = 0;
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    unsigned char c = digest[i];
    if (c == 0) {
      n += 8;
      continue;
    }
    // Ends after at most seven shifts, since c is not zero here.
    while ((c & 0x80) == 0) {
      ++n;
      c = static_cast<unsigned char>(c << 1);
    }
    break;
  }
  return n;
}

}  // namespace

int leadingZeroBits(std::string_view challenge, std::string_view nonce) {
  std::string msg;
  msg.reserve(challenge.size() + 1 + nonce.size());
  msg.append(challenge).append(":").append(nonce);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
  return zeroBits(digest);
}

base::Result<std::string> solveTrial(const base::Context& ctx, std::string_view challenge, int difficulty) {
  // One buffer holds "challenge:" and each candidate's digits in turn, so the search
  // allocates nothing per candidate.
  std::string msg(challenge);
  msg += ':';
  const size_t prefix = msg.size();
  // The largest uint64_t has 20 digits, so to_chars always has room.
  msg.resize(prefix + 20);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (uint64_t n = 0;; ++n) {
    // Zero is a multiple too, so a context that has already ended stops the search before the
    // first hash.
    if (n % kCheckEvery == 0 && ctx.Done()) return ctx.Err().value_or(base::Error("context ended"));
    auto [end, ec] = std::to_chars(msg.data() + prefix, msg.data() + msg.size(), n);
    // The buffer is longer than the text, and only the bytes up to `end` may be hashed: "c0ffee:"
    // and 12 make 7 + 2 = 9.
    const size_t len = size_t(end - msg.data());
    ::SHA256(reinterpret_cast<const unsigned char*>(msg.data()), len, digest);
    if (zeroBits(digest) >= difficulty) return std::string(msg.data() + prefix, end);
  }
}

base::Result<std::string> startTrial(const base::Context& ctx, const Platform& platform, Store& store) {
  auto puzzle = platform.TrialChallenge(ctx);
  if (!puzzle) return puzzle.error();
  auto nonce = solveTrial(ctx, puzzle->first, puzzle->second);
  // The search fails only when the context ends, hence this wording in place of its error.
  if (!nonce) return base::Error("the check took too long; try again");
  auto key = platform.TrialStart(ctx, puzzle->first, *nonce);
  if (!key) return key.error();
  nlohmann::json view;
  BASE_RETURN_IF_ERROR(platform.Do(ctx, "GET", "/v1/account", *key, nullptr, &view));
  std::string account;
  // find() is called only on an object. A missing or non-string tenant leaves the name empty, and
  // the key is still kept.
  if (auto t = view.is_object() ? view.find("tenant") : view.end(); t != view.end() && t->is_string()) {
    account = t->get<std::string>();
  }
  // The key goes first, so the settings never name an account whose key could not be stored.
  if (auto kept = store.SetKey(*key); !kept) {
    return base::Wrapf(kept.error(), "could not keep the key: {}", kept.error().message());
  }
  (void)store.Update([&](Config& c) {
    c.Account = account;
    c.Email.clear();
  });
  return account;
}

std::string foldTrial(const base::Context& ctx, const Platform& platform, std::string_view newKey,
                      std::string_view previousKey, std::string_view previousAccount) {
  if (previousKey.empty() || previousKey == newKey) return "";
  // The account name is what marks a trial; other accounts are left alone.
  if (!previousAccount.starts_with("try-")) return "";
  nlohmann::ordered_json req{{"from_key", previousKey}};
  // The new key authorizes the merge, while the old one travels in the body.
  if (auto r = platform.Do(ctx, "POST", "/v1/trial/merge", newKey, &req, nullptr); !r) return r.error().message();
  return "merged";
}

}  // namespace client
