#include "garnock/catalog/sealing.h"

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artifact/data_key.h"
#include "artifact/manifest.h"
#include "base/fs.h"
#include "pki/shamir.h"

namespace garnock {
namespace {

// Files this process writes are capped at `limit` bytes while it lives, so a seal fails
// partway through its output the way a full disk would make it.
struct fileSizeCap {
  rlimit before{};
  explicit fileSizeCap(rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit capped = before;
    capped.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~fileSizeCap() { setrlimit(RLIMIT_FSIZE, &before); }
};

TEST(SealModel, AFailedSealRemovesOnlyTheFileItCreated) {
  base::fs::TempDir dir;
  const std::string in = dir.Path("m.gguf"), out = dir.Path("m.smf");
  ASSERT_TRUE(base::fs::WriteAtomic(in, std::string(12 << 20, 'w'), 0644));
  auto shares = pki::Split(artifact::NewDEK(), 3, 2);
  ASSERT_TRUE(shares);

  {
    fileSizeCap cap(6 << 20);
    auto r = sealModel(in, out, "m", *shares);
    ASSERT_FALSE(r);
  }
  EXPECT_FALSE(base::fs::Exists(out)) << "a partial sealed file stays behind";

  // So the same command runs again.
  auto again = sealModel(in, out, "m", *shares);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["size"], artifact::HashFile(out)->size);

  // An existing output is refused and left as it was.
  ASSERT_TRUE(base::fs::WriteAtomic(out, "keep me", 0644));
  EXPECT_FALSE(sealModel(in, out, "m", *shares));
  EXPECT_EQ(*base::fs::ReadFile(out), "keep me");
}

}  // namespace
}  // namespace garnock
