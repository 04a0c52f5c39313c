// A Store reached over HTTP(S): the hive dispatcher's blob store.
//
//   PUT    /blobs/{id}            204
//   GET    /blobs/{id}            200 with the bytes, 404
//   HEAD   /blobs/{id}            204, 404
//   DELETE /blobs/{id}            204, 404, 405 when the service keeps every blob
//   GET    /heads/{name}          200 {"version":N,"data":"<base64>"} (version 0: never written)
//   POST   /heads/{name}?prev=N   the new data as body; 200 {"version":N+1}, 409 when moved
//
// Every request carries "Authorization: Bearer <token>" and, for a task, "X-Hive-Task".
// A value is plain configuration and serves many threads at once.
//
//   agent::HTTPStore store{.BaseURL = url, .Token = token, .Client = agent::NewStoreClient()};
//   if (auto ok = store.UseCA(caFile); !ok) return ok.error();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/store/store.h"
#include "base/http/client.h"
#include "base/time.h"

namespace agent {

// The time-out that callers give a store's HTTP client.
inline constexpr base::Duration kStoreClientTimeout = base::kSecond * 300;

// A client with that time-out and the system's trust.
std::shared_ptr<base::http::Client> NewStoreClient();

class HTTPStore : public Store, public BlobDeleter {
 public:
  std::string BaseURL;  // without a trailing "/"
  std::string Token;    // used when TokenFunc is not set
  std::shared_ptr<base::http::Client> Client;  // required
  std::function<std::string()> TokenFunc;      // asked once per request when set
  std::string Task;                            // sent as X-Hive-Task when not empty

  base::Result<uint64_t> CASHead(const base::Context& ctx, std::string_view name, uint64_t prev,
                                 std::string_view data) override;
  base::Result<std::string> GetBlob(const base::Context& ctx, std::string_view id) override;
  base::Result<Head> GetHead(const base::Context& ctx, std::string_view name) override;
  base::Result<bool> HasBlob(const base::Context& ctx, std::string_view id) override;
  base::Result<std::string> PutBlob(const base::Context& ctx, std::string_view data) override;
  base::Result<void> DeleteBlob(const base::Context& ctx, std::string_view id) override;

  // Gives the store a new client (with kStoreClientTimeout) that trusts only the
  // certificates in the PEM file at `path` and speaks TLS 1.2 or later.
  base::Result<void> UseCA(const std::string& path);

 private:
  base::Result<base::http::ClientResponse> send(const base::Context& ctx, std::string method, std::string path,
                                                std::string_view body = {}) const;
};

}  // namespace agent
