// The program's own pages and icons, embedded when the program is built. The one page,
// the splash, is kept Brotli-compressed with the SHA-256 of its inline script; serving it
// adds that hash and a fresh nonce (placed on the style block) to the pages' policy, so the
// two inline blocks run under a policy that admits nothing else inline.
//
//   auto page = desktop::ServeOwnPage("/index.html", desktop::FreshNonce());
//   if (page) respond(page->body, page->contentType, page->policy);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop {

struct OwnPage {
  std::string body;
  std::string contentType;
  std::string policy;  // the Content-Security-Policy header
};

// Null for a path the asset store does not hold ("/" counts as "/index.html").
std::optional<OwnPage> ServeOwnPage(std::string_view path, std::string_view nonce);

// The pages' policy with the script hash added to "script-src" and the nonce to "style-src".
std::string OwnPagePolicyFor(std::string_view scriptHash, std::string_view nonce);

// The Base64 SHA-256 of the splash page's inline script, recorded at build time.
std::string_view SplashScriptHash();

// 16 random bytes in Base64.
std::string FreshNonce();

// The embedded icons by name ("32x32.png", "128x128.png", "128x128@2x.png"); empty when
// there is none of that name.
std::string_view EmbeddedIcon(std::string_view name);

}  // namespace desktop
