/*
 * Each store operation becomes one HTTP request, and the status of the answer decides between a
 * value, a sentinel error and a general failure. An ID or head name handed in by a caller is
 * checked before it goes into a path; send then adds the credentials and uses the shared client.
 * Bodies are read up to fixed limits, and a blob is hashed again before it is returned. The
 * methods keep no state besides the public fields, so set those, and call UseCA, before threads
 * share the store.
 */
#include "agent/store/http_store.h"

#include <nlohmann/json.hpp>

#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "base/strings.h"

namespace agent {
namespace {

constexpr size_t kBlobLimit = (size_t(64) << 20) + 1;  // one byte more than the largest blob
constexpr size_t kHeadLimit = size_t(2) << 20;
// Bounds the answer to a compare-and-swap, a small JSON object, and not the data sent with it.
constexpr size_t kCASLimit = size_t(64) << 10;
constexpr size_t kErrorBodyLimit = 300;

std::string statusLine(int status) {
  return std::string(base::TrimSpace(fmt::format("{} {}", status, base::http::StatusText(status))));
}

// "store: <status line>: <the first 300 bytes of the body, trimmed>".
base::Error failure(base::http::ClientResponse& resp) {
  // A failed read is ignored, so the status is still reported with whatever arrived. The limit
  // applies before the trim: two spaces and 2048 letters give 300 bytes read and 298 shown.
  std::string body;
  (void)resp.ReadUpTo(body, kErrorBodyLimit);
  return base::Errorf("store: {}: {}", statusLine(resp.status()), base::TrimSpace(body));
}

// The body, read through `limit`: a longer one is cut there.
base::Result<std::string> readLimited(base::http::ClientResponse& resp, size_t limit) {
  // The cut is not reported to the caller. GetBlob notices it because the shortened bytes hash to
  // another ID.
  std::string body;
  BASE_RETURN_IF_ERROR(resp.ReadUpTo(body, limit));
  return body;
}

}  // namespace

std::shared_ptr<base::http::Client> NewStoreClient() {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = kStoreClientTimeout});
}

base::Result<base::http::ClientResponse> HTTPStore::send(const base::Context& ctx, std::string method,
                                                         std::string path, std::string_view body) const {
  base::http::ClientRequest req;
  req.method = std::move(method);
  // The path is appended without escaping, so callers must pass only checked IDs and names.
  req.url = BaseURL + path;
  req.body = std::string(body);
  // TokenFunc wins over Token when both are set. With neither, the header still goes out, with an
  // empty token.
  req.header.Set("Authorization", "Bearer " + (TokenFunc ? TokenFunc() : Token));
  if (!Task.empty()) req.header.Set("X-Hive-Task", Task);
  return Client->Do(ctx, std::move(req));
}

base::Result<std::string> HTTPStore::PutBlob(const base::Context& ctx, std::string_view data) {
  // The ID is computed here from the data, so the answer needs no body and 204 is the one status
  // that counts as stored.
  std::string id = BlobID(data);
  auto resp = send(ctx, "PUT", "/blobs/" + id, data);
  if (!resp) return resp.error();
  if (resp->status() != 204) return failure(*resp);
  return id;
}

base::Result<std::string> HTTPStore::GetBlob(const base::Context& ctx, std::string_view id) {
  if (!ValidBlobID(id)) return BadBlobID(id);
  auto resp = send(ctx, "GET", "/blobs/" + std::string(id));
  if (!resp) return resp.error();
  if (resp->status() == 404) return ErrNotFound;
  if (resp->status() != 200) return failure(*resp);
  auto body = readLimited(*resp, kBlobLimit);
  if (!body) return body.error();
  // The ID is derived from the content, so this catches bytes changed on the way as well as a body
  // cut at the limit.
  if (BlobID(*body) != id) return base::Errorf("blob {} came back different", id);
  return body;
}

base::Result<bool> HTTPStore::HasBlob(const base::Context& ctx, std::string_view id) {
  if (!ValidBlobID(id)) return BadBlobID(id);
  auto resp = send(ctx, "HEAD", "/blobs/" + std::string(id));
  if (!resp) return resp.error();
  if (resp->status() == 204) return true;
  if (resp->status() == 404) return false;
  // An answer to HEAD has no body, so the error is built from the status alone instead of through
  // failure.
  return base::Errorf("store: {}", statusLine(resp->status()));
}

base::Result<void> HTTPStore::DeleteBlob(const base::Context& ctx, std::string_view id) {
  if (!ValidBlobID(id)) return BadBlobID(id);
  auto resp = send(ctx, "DELETE", "/blobs/" + std::string(id));
  if (!resp) return resp.error();
  switch (resp->status()) {
    case 204:
      return base::Ok();
    case 404:
      return ErrNotFound;
    case 405:
      // Kept apart from other failures so that Journal::prune can treat it as nothing to do.
      return ErrKeepsEveryBlob;
    default:
      return failure(*resp);
  }
}

// Head names go into the path, and they come from agent and task names: only the names a
// file store accepts are sent, so none can reach another route.
base::Result<Head> HTTPStore::GetHead(const base::Context& ctx, std::string_view name) {
  if (!ValidHeadName(name)) return BadHeadName(name);
  auto resp = send(ctx, "GET", "/heads/" + std::string(name));
  if (!resp) return resp.error();
  // A head never written is a 200 with version 0, so a 404 here is a failure and not ErrNotFound.
  if (resp->status() != 200) return failure(*resp);
  auto body = readLimited(*resp, kHeadLimit);
  if (!body) return body.error();
  return ParseHead(*body);
}

base::Result<uint64_t> HTTPStore::CASHead(const base::Context& ctx, std::string_view name, uint64_t prev,
                                          std::string_view data) {
  if (!ValidHeadName(name)) return BadHeadName(name);
  auto resp = send(ctx, "POST", fmt::format("/heads/{}?prev={}", name, prev), data);
  if (!resp) return resp.error();
  if (resp->status() == 409) return ErrHeadMoved;
  if (resp->status() != 200) return failure(*resp);
  auto body = readLimited(*resp, kCASLimit);
  if (!body) return body.error();
  auto head = ParseHead(*body);
  if (!head) return head.error();
  // The new version comes from the service's answer; the caller passes it as prev in its next
  // swap.
  return head->Version;
}

base::Result<void> HTTPStore::UseCA(const std::string& path) {
  auto pem = base::fs::ReadFile(path);
  if (!pem) return pem.error();
  std::string roots;
  std::string_view rest = *pem;
  // Blocks of another type, or that do not parse as a certificate, are skipped. The rest are
  // encoded anew, so text around them in the file does not reach the TLS settings.
  while (auto block = base::crypto::PEMDecode(rest)) {
    if (block->type != "CERTIFICATE" || !base::crypto::Certificate::Parse(block->bytes)) continue;
    roots += base::crypto::PEMEncode("CERTIFICATE", block->bytes);
  }
  if (roots.empty()) return base::Errorf("{} holds no certificate", path);
  base::http::TLSClientConfig tls;
  tls.minVersion = base::http::TLSVersion::TLS12;
  tls.rootsPEM = std::move(roots);
  // Assigned last, so an unreadable file or one without certificates leaves the old client in
  // place. Copies of this store made earlier keep the client they had.
  Client = std::make_shared<base::http::Client>(
      base::http::ClientOptions{.timeout = kStoreClientTimeout, .tls = std::move(tls)});
  return base::Ok();
}

}  // namespace agent
