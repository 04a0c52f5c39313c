// Library grants: a file lent to a task from a library outside the system. A grant names
// the file, the library's address, the file's AES-256 key and its sealed chunks, each with a
// capability token ("hivec_" and URL-safe Base64 of {"i","c","s"}) that fetches that one
// chunk. Fetch reads every chunk with GET <base>/blobs/<id>, checks it against its content
// address, opens it with the key and joins the pieces.
//
//   agent::GrantUse use;
//   auto data = grant.Fetch(ctx, host.GrantClient, use);
//   if (data) inputs.push_back({"grants/" + grant.Name, *data});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/journal_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace base::http {
class Client;
}

namespace agent {

inline constexpr int kMaxGrantChunks = 64;
inline constexpr int kMaxCapCaveats = 64;
inline constexpr size_t kMaxGrantChunkBytes = size_t(17) << 20;
inline constexpr size_t kMaxGrantBytes = size_t(256) << 20;

struct GrantChunk {
  std::string ID{};   // "id": SHA-256 of the sealed chunk, lower-case hex
  std::string Cap{};  // "cap": the capability token
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct Caveat {
  std::string K{}, V{};
  void ReadJSON(const base::json::Reader& r);
};

// The record inside a capability token.
struct Cap {
  std::string ID{};                // "i"
  std::vector<Caveat> Caveats{};   // "c"
  std::string Sig{};               // "s", bytes
};

// Checks the form only: neither the signature nor the caveats are verified here.
base::Result<Cap> DecodeCap(std::string_view token);

struct Grant {
  std::string Name{};  // written as the input "grants/<name>"
  std::string Base{};  // the library server
  std::string Key{};   // standard Base64 of 32 bytes
  std::vector<GrantChunk> Chunks{};
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);

  // The joined file; `use` gets its use record, and on a failure the name and the
  // identifiers gathered before it. Without a client, one with a 120 s time-out whose
  // connections reach no loopback or private address: the library's address comes from
  // the task, which must not make a lent machine call into its own network.
  base::Result<std::string> Fetch(const base::Context& ctx, std::shared_ptr<base::http::Client> client,
                                  GrantUse& use) const;
};

}  // namespace agent
