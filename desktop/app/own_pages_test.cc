/*
 * Checks the embedded splash page and icons as the program serves them. The script's hash is
 * computed anew from the served body, so a page and a recorded hash that no longer agree fail
 * here, not as a script blocked in the window.
 */
#include "desktop/app/own_pages.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "desktop/app/config.h"

namespace desktop {
namespace {

TEST(OwnPages, SplashServedWithItsScriptHashAndANonceOnTheStyle) {
  auto page = ServeOwnPage("/index.html", "n0nce");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<style nonce=\"n0nce\">"), std::string::npos);
  // The hash in the policy is that of the script the page carries.
  size_t open = page->body.find("<script>") + 8;
  // The hash covers exactly the text between the tags, white space included.
  std::string script = page->body.substr(open, page->body.find("</script>") - open);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  std::string hash = base::Base64Encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  // Browsers that support nonces and hashes ignore 'unsafe-inline' once either is listed in the
  // directive.
  EXPECT_EQ(page->policy, "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-n0nce'; "
                          "script-src 'self' 'unsafe-inline' 'sha256-" + hash + "'");
  for (const char* id : {"id=\"name\"", "id=\"msg\"", "class=\"bar\"", "id=\"err\"", "正在启动…"})
    EXPECT_NE(page->body.find(id), std::string::npos) << id;
  EXPECT_TRUE(ServeOwnPage("/", "x"));
  EXPECT_FALSE(ServeOwnPage("/other.html", "x"));
  EXPECT_NE(FreshNonce(), FreshNonce());
}

TEST(OwnPages, IconsAreEmbeddedPngs) {
  // These 8 bytes are the signature that starts a PNG file.
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"})
    EXPECT_EQ(EmbeddedIcon(name).substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  EXPECT_TRUE(EmbeddedIcon("icon.ico").empty());
}

}  // namespace
}  // namespace desktop
