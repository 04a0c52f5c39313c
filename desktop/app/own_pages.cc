/*
 * Expands the embedded splash page on each request and builds the policy that goes with it. The
 * same nonce must reach both the style tag and the policy, so ServeOwnPage takes it once and uses
 * it for both; the script is admitted by its recorded hash instead and is left untouched.
 */
#include "desktop/app/own_pages.h"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include "base/encoding.h"
#include "desktop/app/config.h"
#include "desktop/app/embedded_assets.h"

namespace desktop {

namespace {

// `expanded` must be at least the page's full size, since the decoder gets a buffer of just that
// length. A failure gives an empty string.
std::string decompress(const unsigned char* data, size_t size, size_t expanded) {
  std::string out(expanded, '\0');
  size_t outSize = out.size();
  if (BrotliDecoderDecompress(size, data, &outSize, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return {};
  out.resize(outSize);
  return out;
}

// Adds `source` at the end of `directive` in `policy`.
std::string addSource(std::string policy, std::string_view directive, std::string_view source) {
  // The source goes before the directive's closing ";", or at the end of the policy when it is the
  // last one. With "a-src 'self'; b-src x", adding y to a-src gives "a-src 'self' y; b-src x".
  size_t at = policy.find(std::string(directive) + " ");
  if (at == std::string::npos) return policy + "; " + std::string(directive) + " " + std::string(source);
  size_t end = policy.find(';', at);
  if (end == std::string::npos) end = policy.size();
  policy.insert(end, " " + std::string(source));
  return policy;
}

}  // namespace

std::string_view SplashScriptHash() { return embedded::kSplashScriptSha256; }

std::string OwnPagePolicyFor(std::string_view scriptHash, std::string_view nonce) {
  std::string p(kOwnPagePolicy);
  p = addSource(p, "script-src", "'sha256-" + std::string(scriptHash) + "'");
  p = addSource(p, "style-src", "'nonce-" + std::string(nonce) + "'");
  return p;
}

// A page that fails to expand still comes back as a value, with an empty body, so a caller that
// needs the page must check the body too.
std::optional<OwnPage> ServeOwnPage(std::string_view path, std::string_view nonce) {
  if (path != "/" && path != "/index.html") return std::nullopt;
  std::string html = decompress(embedded::kSplashBrotli, embedded::kSplashBrotliSize, embedded::kSplashSize);
  std::string tag = "<style>";
  if (size_t at = html.find(tag); at != std::string::npos)
    html.replace(at, tag.size(), "<style nonce=\"" + std::string(nonce) + "\">");
  return OwnPage{std::move(html), "text/html; charset=utf-8", OwnPagePolicyFor(SplashScriptHash(), nonce)};
}

std::string FreshNonce() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The view points into the embedded data, so the caller has nothing to free.
std::string_view EmbeddedIcon(std::string_view name) {
  for (const auto& icon : embedded::kIcons)
    if (icon.name == name) return std::string_view(reinterpret_cast<const char*>(icon.data), icon.size);
  return {};
}

}  // namespace desktop
