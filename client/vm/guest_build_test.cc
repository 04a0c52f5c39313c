// Making the VM image here when it cannot be made: the reason in Chinese, in the install's
// error and in the set-up status, and the image in use kept as it was. The real image,
// made and booted, is in made_here_test.cc.
#include "client/vm/guest_build.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "client/vm/guest_image.h"
#include "client/vm/guest_rig_test.h"

namespace client {
namespace {

TEST(GuestBuild, ARefusalKeepsTheImageInUse) {
  ASSERT_TRUE(guestImageMadeHere("amd64")) << "this build's table has digests";
  EXPECT_FALSE(guestImageMadeHere("arm64")) << "only this computer's own processor is made here";
  base::fs::TempDir data;
  // A root that is ready, so the build goes on to the kernel package.
  ASSERT_TRUE(base::fs::MkdirAll(data.Path("hive/rootfs/etc")));
  ASSERT_TRUE(base::fs::WriteAtomic(data.Path("hive/rootfs/etc/hive-release"), "hive-rootfs 2026.11.27 test\n"));
  const std::string image = hiveGuestDir(data.path(), "amd64");
  guestrig::writeImage(image, "");
  const guestBuild saved = hiveGuestBuild();
  hiveGuestBuild().AptCache = "true";  // an apt that knows no packages
  const std::string why =
      "这台电脑的软件源里找不到 Debian 的 Linux 内核软件包（linux-image-amd64），做不了本机虚拟机镜像。"
      "请先运行 sudo apt-get update 再试。";

  auto direct = HiveInstallGuest(guestrig::bg(), data.path(), "amd64", nullptr);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), why);

  // Through the set-up that the Bots view starts: with no image the reason shows; with an
  // older one installed the status offers the new one again.
  base::fs::TempDir fresh;
  ASSERT_TRUE(base::fs::MkdirAll(fresh.Path("hive")));
  ASSERT_EQ(::symlink(data.Path("hive/rootfs").c_str(), fresh.Path("hive/rootfs").c_str()), 0);
  auto followed = [](const std::string& dir) {
    auto started = HiveGuestSetupStart(dir, "amd64");
    EXPECT_TRUE(started) << started.error().message();
    HiveSetupState st = started ? *started : HiveSetupState{};
    for (int i = 0; i < 500 && st.State == "installing"; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the page polls the same way
      st = HiveGuestSetupStatus(dir, "amd64");
    }
    return st;
  };
  HiveSetupState failed = followed(fresh.path());
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Message, why);
  HiveSetupState st = followed(data.path());
  hiveGuestBuild() = saved;
  EXPECT_EQ(st.State, "upgrade_available");
  EXPECT_EQ(st.Version, "local");
  std::vector<std::string> guest;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data.Path("hive/guest"), ec)) {
    guest.push_back(e.path().filename().string());
  }
  EXPECT_EQ(guest, std::vector<std::string>{"x86_64"}) << "no staging folder left";
  EXPECT_TRUE(hiveGuestReady(data.path(), "amd64"));
  EXPECT_FALSE(base::fs::Exists(image + "/image.json"));
}

}  // namespace
}  // namespace client
