// Which relay a node's offers go to.
//
// The listener asks Current() before every offer and reports each TCP/TLS dial: OK when it
// worked, Failed when it did not. Fixed is one relay from the command line. Ranked is the
// controller's list ranked by handshake time (Rank): Threshold failures in a row of the
// current relay move to the next, and Update replaces the list while keeping a healthy
// current relay current.
//
//   auto ranked = std::make_shared<relay::Ranked>(relay::Rank(ctx, *id, list));
//   ranked->Threshold = 3;
//   ranked->OnSwitch = [](const relay::RelayInfo& from, const relay::RelayInfo& to) { ... };
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

namespace base::json {
class Reader;
}
namespace pki {
class Identity;
}

namespace relay {

// One relay as the controller lists it; ID is empty for a relay given by address only.
struct RelayInfo {
  std::string ID{};    // "id"
  std::string Addr{};  // "addr": host:port of the relay's TLS service
  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

class Selector {
 public:
  virtual ~Selector() = default;
  virtual RelayInfo Current() = 0;
  virtual void Failed(const RelayInfo& r) = 0;
  virtual void OK(const RelayInfo& r) = 0;
};

class Fixed : public Selector {
 public:
  explicit Fixed(std::string addr) : addr_(std::move(addr)) {}
  RelayInfo Current() override { return {"", addr_}; }
  void Failed(const RelayInfo&) override {}
  void OK(const RelayInfo&) override {}

 private:
  const std::string addr_;
};

class Ranked : public Selector {
 public:
  explicit Ranked(std::vector<RelayInfo> list) : list_(std::move(list)) {}
  // Set before the selector is shared.
  int Threshold = 3;
  std::function<void(const RelayInfo& from, const RelayInfo& to)> OnSwitch;

  RelayInfo Current() override;
  void Failed(const RelayInfo& r) override;
  void OK(const RelayInfo& r) override;
  // An empty list changes nothing.
  void Update(std::vector<RelayInfo> list);

 private:
  std::mutex mu_;
  std::vector<RelayInfo> list_;
  size_t i_ = 0;
  int fails_ = 0;
};

// The relays of `list` that completed at least one of three TLS handshakes (3 s each, all
// at once), best first by handshake time weighted by loss; duplicates are probed once.
std::vector<RelayInfo> Rank(const base::Context& ctx, const pki::Identity& id, const std::vector<RelayInfo>& list);

}  // namespace relay
