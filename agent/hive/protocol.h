// The host's side of the hive dispatcher protocol: the records of every route under
// "/hive/v1/host/", each writing itself with the keys it leaves out when empty (byte fields
// as padded standard Base64, times as RFC 3339 with nanoseconds) and reading itself
// tolerantly, and the associated data that binds every public-key sealed field of the hive
// to one ID and one purpose.
//
//   std::string env = *agent::Seal(hostPublic, token, agent::SealAAD(hostID, "enrol"));
//   agent::pollReply reply;
//   if (auto ok = base::json::Decode(body, reply); !ok) return ok.error();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace agent {

inline constexpr int64_t kHiveProtocol = 1;
// How much of a dispatcher answer is read; a longer one is cut and fails to decode.
inline constexpr size_t kHiveAnswerLimit = size_t(64) << 20;

// "hive", 0, the ID, 0, the purpose.
std::string SealAAD(std::string_view id, std::string_view purpose);

struct HostFacts {
  bool GVisor = false;        // "gvisor"
  std::string Rootfs{};         // "rootfs", optional
  bool GPU = false;           // "gpu"
  std::string CPUMax{};         // "cgroup_cpu_max", optional: "200000 100000"
  std::string MemMax{};         // "cgroup_mem_max", optional: bytes as decimal text
  int64_t Slots = 0;          // "slots"
  std::vector<std::string> Caps{};  // "caps", optional
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct enrollBody {
  std::string Public{};
  HostFacts Facts{};
  int64_t Protocol = kHiveProtocol;
  nlohmann::ordered_json ToJSON() const;
};

struct enrollReply {
  std::string ID{};
  std::string Token;  // sealed to the host's key under SealAAD(ID, "enrol")
  std::string State{};
  std::string Why{};
  void ReadJSON(const base::json::Reader& r);
};

struct helloBody {
  std::string Public{};
  HostFacts Facts{};
  nlohmann::ordered_json ToJSON() const;
};

struct helloReply {
  std::string Refusal{};
  std::string Nonce{};
  void ReadJSON(const base::json::Reader& r);
};

struct GuestEvidence {
  std::string Kind{};
  std::string Quote{};  // bytes
  std::string GuestKey{};
  nlohmann::ordered_json ToJSON() const;
};

struct attestBody {
  std::string Nonce{};
  GuestEvidence Evidence{};
  nlohmann::ordered_json ToJSON() const;
};

struct ReleaseReport {
  std::string State{};
  std::string Hash{};  // optional
  nlohmann::ordered_json ToJSON() const;
};

struct pollBody {
  std::string Public{};  // optional
  HostFacts Facts{};
  std::vector<std::string> Running{};  // always written, [] when none
  int64_t Protocol = 0;              // optional
  std::optional<ReleaseReport> Release{};
  nlohmann::ordered_json ToJSON() const;
};

struct HostEvent {
  int64_t Seq = 0;
  std::string Box{};   // bytes, optional: a person's message sealed with the task keyring
  std::string Hook{};  // bytes, optional: a webhook payload sealed to the host
  base::Time At{};
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct HostTask {
  std::string ID{};
  std::string Bundle{};  // bytes
  std::string Key{};     // bytes
  std::string Reply{};
  std::string Decision{};  // optional: "rerun" or "skip"
  std::string Permit{};    // optional
  std::string ModelKey{};  // bytes, optional
  std::string Woken{};     // optional
  std::vector<HostEvent> Events{};  // optional
  bool Paging = false;            // optional
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct pollReply {
  std::vector<HostTask> Tasks{};
  std::string Refusal{};
  bool ReleaseReport = false;
  void ReadJSON(const base::json::Reader& r);
};

struct beatBody {
  std::string State{};
  std::string Status{};       // bytes, optional
  std::string Recommended{};  // optional
  nlohmann::ordered_json ToJSON() const;
};

struct beatReply {
  bool Cancel = false;
  std::string Permit{};
  void ReadJSON(const base::json::Reader& r);
};

struct ResultClaim {
  std::string TextSHA256{};               // optional
  std::vector<std::string> FileSHA256{};  // optional, sorted ascending
  int64_t Steps = 0;
  int64_t Tokens = 0;
  int64_t ModelSeconds = 0;  // optional
  nlohmann::ordered_json ToJSON() const;
};

struct resultBody {
  std::string State{};
  std::string Status{};  // bytes, optional
  std::string Result{};  // bytes
  std::optional<ResultClaim> Claim{};
  nlohmann::ordered_json ToJSON() const;
};

struct sleepBody {
  int64_t Seconds = 0;
  std::string Call{};
  std::string Status{};                      // bytes, optional
  std::map<std::string, std::string> Keys{};  // host ID to bytes, optional
  int64_t Seen = 0;                         // optional
  nlohmann::ordered_json ToJSON() const;
};

struct waitBody {
  std::string Call{};
  std::vector<std::string> Children{};
  std::string Status{};  // bytes, optional
  nlohmann::ordered_json ToJSON() const;
};

struct deferBody {
  base::Time Until{};
  nlohmann::ordered_json ToJSON() const;
};

// One host of a peers answer. Its "attestation" is the dispatcher's business: the host
// never reads it.
struct HostPublic {
  std::string ID{};
  std::string Public{};
  std::string Class{};  // "attested" is told apart
  bool Free = false;
  bool Own = false;
  void ReadJSON(const base::json::Reader& r);
};

struct peersReply {
  std::vector<HostPublic> Hosts{};
  void ReadJSON(const base::json::Reader& r);
};

struct TaskSubmit {
  std::string ID{};
  std::string Bundle{};                       // bytes
  std::map<std::string, std::string> Keys{};  // host ID to bytes
  std::string Reply{};
  std::string Tier{};                  // optional
  std::string Agent{};                 // optional
  int64_t OwnWait = 0;               // optional
  std::vector<std::string> Needs{};    // optional
  base::Time Deadline{};               // optional
  nlohmann::ordered_json ToJSON() const;
};

struct childrenReply {
  std::string State{};
  bool Expired = false;
  std::string Result{};  // bytes, may be empty
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace agent
