// The one door through which a node's engine gets its model file: the file is checked
// against the signed manifest that came with the assignment before every start, so the
// node never loads weights that its CA (or the offline root) did not vouch for.
//
//   auto w = newWeights(caPEM, fetchKey, assignment);   // verifies the manifest
//   auto f = (*w)->open(ctx);                           // on every engine start
//   start(f->path, f->noMmap);
//   (*w)->dropPlaintext();                              // once the engine is up
//   (*w)->close();                                      // with the assignment
//
// A sealed model is decrypted on `open` with a data key the fetcher asks the controller
// for, into "model.gguf" in a private "tamsel-weights-*" folder, and checked against the
// manifest's plaintext digest; the engine reads that copy into memory (no mapping), and
// `dropPlaintext` deletes it once the engine is up. The next start decrypts again, so a
// node whose clearance was withdrawn cannot restart a sealed model.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "artifact/manifest.h"
#include "base/context.h"
#include "base/error.h"
#include "garnock/records/records.h"

namespace base::http {
class Client;
}

namespace garnock {

class weights {
 public:
  using KeyFetcher = std::function<base::Result<std::string>(const base::Context&)>;

  struct opened {
    std::string path;
    bool noMmap = false;  // true only for a decrypted copy
  };

  base::Result<opened> open(const base::Context& ctx);
  // False only when a decrypted copy could not be deleted.
  bool dropPlaintext();
  void close();

  const std::optional<artifact::Manifest>& manifest() const { return m_; }

 private:
  friend base::Result<std::unique_ptr<weights>> newWeights(std::string_view caPEM, KeyFetcher fetch,
                                                           const Assignment& a);
  Assignment a_;
  std::optional<artifact::Manifest> m_;
  KeyFetcher fetch_;
  std::mutex mu_;  // guards dir_, plain_ and removed_
  std::string dir_;
  std::string plain_;
  bool removed_ = false;
};

// Without a CA (plain links) an assignment without a manifest is loaded unchecked; with
// one, the manifest must verify and name the assignment's model.
base::Result<std::unique_ptr<weights>> newWeights(std::string_view caPEM, weights::KeyFetcher fetch,
                                                  const Assignment& a);

// Asks the controller for the model's data key with the node's certificate. A refusal reads
// "403 Forbidden: <the controller's reason>".
base::Result<std::string> fetchDEK(const base::Context& ctx, base::http::Client& client,
                                   const std::string& controller, const std::string& nodeID,
                                   const std::string& model);

}  // namespace garnock
