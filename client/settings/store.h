// The settings store: one per process, opened at start-up (or by the command line for one
// command) and shared by every part of the client. It owns "config.json" and "api.key" in
// the data folder.
//
//   auto store = client::OpenStore(dataDir, client::kDefaultGateway);
//   if (!store) { fmt::print(stderr, "{}\n", store.error().message()); return 1; }
//   client::Config cfg = (*store)->Get();
//   auto r = (*store)->Update([](client::Config& c) { c.Tor = true; });
//
// Every `Update` rewrites the whole file, so after a successful one the file equals the
// record in memory. The change function runs under the store's lock and must not call
// back into the store. The key is read from its file on every call, so a key written by
// another process (the command line) is seen at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/settings/config.h"

namespace client {

class Store {
 public:
  Store(std::string dir, Config cfg) : dir_(std::move(dir)), cfg_(std::move(cfg)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data folder.
  const std::string& Dir() const { return dir_; }

  // A copy of the record.
  Config Get() const;
  // Applies the change to a copy of the record and writes the whole of it to
  // "config.json" (0600); the record takes the change only when the write succeeded. The
  // write's error is returned.
  base::Result<void> Update(const std::function<void(Config&)>& change);

  // The account's API key with white space trimmed; empty when "api.key" is missing or
  // unreadable, which callers take as not signed in.
  std::string Key() const;
  // Stores the key as its own line (0600); an empty key removes the file.
  base::Result<void> SetKey(std::string_view key);

  // The local API token from "local-api.token", trimmed; empty when the file is missing
  // or unreadable, which no request can match.
  std::string LocalToken() const;
  // Where that token is kept, for settings that name the file instead of holding the token.
  std::string LocalTokenPath() const;
  // Makes a new token ("duvra-local-" and 48 hex digits from 24 random bytes) and saves
  // it (0600), replacing any old one.
  base::Result<std::string> NewLocalToken();

 private:
  const std::string dir_;
  mutable std::mutex mu_;
  Config cfg_;
};

// Creates the data folder (0700) when missing, narrows one that exists to its owner (a
// warning in the log when that fails), and reads "config.json" from it: a missing
// file gives an empty record, a damaged one "config.json is damaged: ..." (the file is left
// as it is). An empty gateway becomes `defaultGateway`; trailing "/" are cut from it in
// memory only.
base::Result<std::unique_ptr<Store>> OpenStore(const std::string& dir, std::string_view defaultGateway);

}  // namespace client
