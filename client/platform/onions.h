// The onion hosts that stand for the gateway's API and the chat site's API while Tor is on.
//
// Each service ("gateway", "chat") has a list of onion hosts in order of preference: the
// one built into the client, or the list that a verified release manifest supplied (kept
// in "onions.json" of the data folder). The Tor switch (tor.h) asks `order` for the hosts
// to try and tells `worked` which one answered, so that one is tried first next time.
//
//   std::shared_ptr<client::Onions> onions = client::OpenOnions(dataDir);
//   for (const std::string& host : onions->order("gateway")) { ... onions->worked("gateway", host); }
//
// One `Onions` per data folder serves the whole process; the sticky choices live in
// memory only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace client {

using OnionLists = std::map<std::string, std::vector<std::string>>;

class Onions {
 public:
  // `path` is the "onions.json" that `Learn` writes; empty: nothing is written.
  Onions(std::string path, std::string version, OnionLists lists);

  // Adopts the "gateway" and "chat" lists of a verified release manifest (other services
  // are ignored), unless none is valid or the stored version is newer than `version`.
  void Learn(std::string_view version, const OnionLists& lists);

  // The onion hosts to try for `service`, the one that answered last first; empty for a
  // service without hosts.
  std::vector<std::string> order(std::string_view service) const;
  void worked(std::string_view service, std::string_view host);

  std::string Version() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::string version_;
  OnionLists lists_;
  std::map<std::string, std::string, std::less<>> sticky_;
};

// The valid, distinct onion hosts of a list, in its order: each entry trimmed and
// lower-cased, without a leading "http://" and one trailing "/", kept when it is 56
// letters a-z and digits 2-7 followed by ".onion".
std::vector<std::string> cleanOnions(const std::vector<std::string>& list);

// The process's `Onions` for a data folder: the same object for the same folder. The
// built-in lists hold unless "onions.json" has a valid list for a service. With an empty
// folder every call makes a new one that never writes.
std::shared_ptr<Onions> OpenOnions(const std::string& dataDir);
// The same with the built-in lists given, for a build whose lists tests choose.
std::shared_ptr<Onions> OpenOnions(const std::string& dataDir, const OnionLists& builtIn);

}  // namespace client
