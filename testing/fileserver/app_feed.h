// For the desktop program's update tests: release keys and installer signatures made by
// the `minisign` program itself, and the feed document that offers a signed installer.
//
//   standin::MinisignKeys keys(dir);            // minisign -G -W
//   std::string sig = keys.Sign(installerPath);  // pre-hashed ("ED"); legacy with true
//   std::string doc = standin::appFeed("0.4.32", srv.url("/file/app/installer.run"), sig);
//   the program trusts keys.publicKey()
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"

namespace standin {

class MinisignKeys {
 public:
  explicit MinisignKeys(std::string dir) : dir_(std::move(dir)) {
    (void)base::fs::MkdirAll(dir_, 0700);
    auto r = base::proc::Run(base::Background(), {.path = "minisign",
                                                  .args = {"-G", "-W", "-f", "-p", pub(), "-s", sec()},
                                                  .output = base::proc::Output::kCombined});
    ok_ = r.ok() && base::fs::Exists(pub());
  }
  bool ok() const { return ok_; }
  // The Base64 of the public-key file, as the program holds its update key.
  std::string publicKey() const { return base::Base64Encode(base::fs::ReadFile(pub()).value_or("")); }
  // The Base64 of the signature file of `file`; empty when minisign failed.
  std::string Sign(const std::string& file, bool legacy = false, const std::string& trusted = "") const {
    std::string sig = file + ".minisig";
    std::vector<std::string> args = {"-S", "-W", "-s", sec(), "-m", file, "-x", sig};
    if (legacy) args.insert(args.begin() + 1, "-l");
    if (!trusted.empty()) {
      args.push_back("-t");
      args.push_back(trusted);
    }
    auto r = base::proc::Run(base::Background(), {.path = "minisign", .args = args, .output = base::proc::Output::kCombined});
    if (!r.ok()) return "";
    return base::Base64Encode(base::fs::ReadFile(sig).value_or(""));
  }

 private:
  std::string pub() const { return base::fs::Join(dir_, "key.pub"); }
  std::string sec() const { return base::fs::Join(dir_, "key.sec"); }
  std::string dir_;
  bool ok_ = false;
};

// A feed document for `version` with this computer's installer.
inline std::string appFeed(const std::string& version, const std::string& url, const std::string& signature,
                           nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json j = {{"version", version},
                      {"notes", ""},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j.dump();
}

}  // namespace standin
