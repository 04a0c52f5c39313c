// One statement for the transparency log: what the controller publishes each time it
// allows or revokes a software image, so that anyone can later see every measurement it
// ever accepted.
//
//   tlog::Statement s{.Type = "measurement-allow", .Name = "guest-v3", .Data = hash};
//   std::string body = s.Encode();
//   // {"type":"measurement-allow","name":"guest-v3","data":"…","time":""}
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tlog {

struct Statement {
  std::string Type{};  // "measurement-allow", "measurement-revoke", ...
  std::string Name{};  // left out when empty
  std::string Data{};  // left out when empty
  std::string Note{};  // left out when empty
  std::string Time{};  // always written, even empty: the log sees "time" on every statement

  nlohmann::ordered_json ToJSON() const;
  // The compact JSON body of an append.
  std::string Encode() const;
  friend bool operator==(const Statement&, const Statement&) = default;
};

}  // namespace tlog
