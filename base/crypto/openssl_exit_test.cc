// A program may end while threads of its own are still in OpenSSL (a connection's
// handshake, a signer). OpenSSL's clean-up at exit frees the tables those threads read, so
// such an exit crashed now and then instead of ending with its status.
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"

namespace base::crypto {
namespace {

[[noreturn]] void exitWhileThreadsSign() {
  const std::string key = Ed25519GenerateKey();
  for (int i = 0; i < 8; i++) {
    std::thread([key] {
      for (;;) {
        (void)Ed25519Sign(key, "message");
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
        EVP_MD_free(md);
      }
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::exit(3);
}

TEST(OpenSSLAtExit, ThreadsStillInOpenSSLDoNotCrashTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; run++) {
    EXPECT_EXIT(exitWhileThreadsSign(), testing::ExitedWithCode(3), "") << "run " << run;
  }
}

}  // namespace
}  // namespace base::crypto
