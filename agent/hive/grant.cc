/*
 * Fetches a file that a library keeps as sealed chunks, and reads and writes the JSON forms that
 * permit this. Grant::Fetch takes the chunks in order: it presents the capability token, checks
 * the bytes against the chunk's ID, opens them with the grant's key and appends the plain text.
 * The file is returned only when each chunk has passed. The caller's GrantUse is filled along the
 * way, so after an error it tells how far the fetch came.
 */
#include "agent/hive/grant.h"

#include <nlohmann/json.hpp>

#include "agent/cell/paths.h"
#include "agent/tools/private_address.h"
#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/json_write.h"
#include "base/strconv.h"

namespace agent {

using base::json::Put;
using nlohmann::ordered_json;

ordered_json GrantChunk::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  Put(o, "cap", Cap);
  return o;
}

void GrantChunk::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("cap", Cap);
}

void Caveat::ReadJSON(const base::json::Reader& r) {
  r.get("k", K);
  r.get("v", V);
}

ordered_json Grant::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "name", Name);
  Put(o, "base", Base);
  Put(o, "key", Key);
  Put(o, "chunks", Chunks);
  return o;
}

void Grant::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("base", Base);
  r.get("key", Key);
  r.get("chunks", Chunks);
}

namespace {

struct capBody {
  std::string ID;
  std::vector<Caveat> Caveats;
  std::string Sig;
  void ReadJSON(const base::json::Reader& r) {
    r.get("i", ID);
    r.get("c", Caveats);
    r.getBytes("s", Sig);
  }
};

// The ID becomes part of the request's path, and 64 hex digits leave no room for a slash or a
// query in it.
bool isHex64(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::shared_ptr<base::http::Client> guardedClient() {
  return std::make_shared<base::http::Client>(
      base::http::ClientOptions{.timeout = base::kSecond * 120, .dial = guardedDial({})});
}

}  // namespace

base::Result<Cap> DecodeCap(std::string_view token) {
  if (!token.starts_with("hivec_")) return base::Error("not a capability");
  // Six is the length of "hivec_"; the rest is URL-safe Base64 of a JSON object.
  auto raw = base::Base64URLDecode(token.substr(6));
  if (!raw) return raw.error();
  capBody b;
  // The token is only taken apart here. It needs an ID and a signature, may have no caveats or up
  // to kMaxCapCaveats, and the signature's value is not examined.
  if (!base::json::Decode(*raw, b) || b.ID.empty() || b.Sig.empty() || b.Caveats.size() > size_t(kMaxCapCaveats)) {
    return base::Error("malformed capability");
  }
  return Cap{b.ID, std::move(b.Caveats), std::move(b.Sig)};
}

base::Result<std::string> Grant::Fetch(const base::Context& ctx, std::shared_ptr<base::http::Client> client,
                                       GrantUse& use) const {
  // Reset first, so a GrantUse that was used before carries nothing over and the name is set even
  // when a check below fails.
  use = GrantUse{.name = Name};
  // Two dots in a row are refused anywhere, even inside a name such as "a..b".
  if (!safeRel(Name) || Name.find("..") != std::string::npos) {
    return base::Errorf("grant name {} is not a plain relative path", base::Quote(Name));
  }
  if (Chunks.empty() || Chunks.size() > size_t(kMaxGrantChunks)) {
    return base::Error("a grant holds between 1 and 64 chunks");
  }
  auto key = base::Base64Decode(Key);
  if (!key || key->size() != 32) return base::Error("the grant's key is not a 256-bit key");
  auto aead = base::crypto::AESGCM::New(*key);
  if (!aead) return aead.error();
  if (!client) client = guardedClient();
  std::string_view base = Base;
  if (base.ends_with('/')) base.remove_suffix(1);

  std::string file;
  for (const GrantChunk& c : Chunks) {
    if (!isHex64(c.ID)) return base::Error("bad chunk id");
    // Decoded before the request, so a malformed token costs no traffic. The ID is kept for the
    // record below, while the token itself is sent as it came.
    auto cap = DecodeCap(c.Cap);
    if (!cap) return cap.error();
    base::http::ClientRequest req;
    req.url = std::string(base) + "/blobs/" + c.ID;
    req.header.Set("Authorization", "Bearer " + c.Cap);
    auto resp = client->Do(ctx, std::move(req));
    if (!resp) return resp.error();
    std::string body;
    // One byte more than the limit is asked for so that an oversized chunk shows itself: a body of
    // exactly kMaxGrantChunkBytes passes, one byte more is refused.
    if (auto ok = resp->ReadUpTo(body, kMaxGrantChunkBytes + 1); !ok) return ok.error();
    const std::string_view short8 = std::string_view(c.ID).substr(0, 8);
    if (resp->status() != 200) return base::Errorf("chunk {}: the library said {}", short8, resp->status());
    if (body.size() > kMaxGrantChunkBytes) return base::Error("a chunk is larger than any chunk should be");
    // The ID is the SHA-256 of the sealed bytes, not of the plain text, so this comes before
    // decryption.
    if (base::HexEncode(base::crypto::SHA256(body)) != c.ID) {
      return base::Errorf("chunk {} is not what its name says", short8);
    }
    // A chunk is nonce, ciphertext and tag. This check keeps the substr calls below in range and
    // still admits a chunk whose plain text is empty.
    if (body.size() < base::crypto::kAESGCMNonceSize + base::crypto::kAESGCMTagSize) {
      return base::Error("a chunk is too short to be sealed");
    }
    const std::string_view sealed = body;
    auto plain = aead->Open(sealed.substr(0, base::crypto::kAESGCMNonceSize), "",
                            sealed.substr(base::crypto::kAESGCMNonceSize));
    if (!plain) return base::Errorf("chunk {} does not open with the grant's key", short8);
    // Tested before appending, so the file does not grow past kMaxGrantBytes.
    if (file.size() + plain->size() > kMaxGrantBytes) return base::Error("the file is larger than a grant may carry");
    file += *plain;
    // Recorded only once the chunk has opened: if the third chunk fails, use holds two caps and
    // chunks is 2, while bytes, set after the loop, is not filled in.
    use.caps.push_back(cap->ID);
    use.chunks++;
  }
  use.bytes = int64_t(file.size());
  return file;
}

}  // namespace agent
