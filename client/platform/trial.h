// Trial accounts: the gateway hands out a trial key against a proof of work, and folds the
// trial account into a real one when the person later signs in by e-mail code.
//
//   auto name = client::startTrial(ctx, platform, store);   // "try-..." once the key is kept
//   std::string shown = client::foldTrial(ctx, platform, newKey, oldKey, oldAccount);
//
// The proof of work is a search for a nonce whose SHA-256 with the challenge begins with
// the asked number of zero bits; it takes a whole processor core and runs until it is
// found or the context ends.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/platform/platform.h"
#include "client/settings/store.h"

namespace client {

// Leading zero bits of SHA-256 over challenge, ":" and nonce (256 for an all-zero digest).
int leadingZeroBits(std::string_view challenge, std::string_view nonce);
// The first decimal nonce ("0", "1", ...) that meets the difficulty, or the context's error
// once it has ended; the context is looked at every 4096 candidates.
base::Result<std::string> solveTrial(const base::Context& ctx, std::string_view challenge, int difficulty);
// Asks for a trial, solves it, keeps the trial key and names the account with the
// account's tenant; "email" is cleared. Nothing is kept when any step fails.
base::Result<std::string> startTrial(const base::Context& ctx, const Platform& platform, Store& store);
// Folds the previous trial account into the account of `newKey`: "merged", the fold's
// error text, or empty when the previous key was no trial or is the same key.
std::string foldTrial(const base::Context& ctx, const Platform& platform, std::string_view newKey,
                      std::string_view previousKey, std::string_view previousAccount);

}  // namespace client
