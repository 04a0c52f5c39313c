/*
 * Runs the guest image installer against a local HTTPS file host and temporary data folders, so
 * whole installs happen here without the real download site. Each install test publishes a small
 * image, which also rewrites the x86_64 row of the global image table, then calls the installer
 * directly or through the background set-up, and reads back the folder, the version, the status
 * and the host's request counts. ImageSite has to be made before the table is touched, because it
 * saves the table and puts it back at the end. The tests share that global table and downloader,
 * so they cannot run side by side in one process.
 */
#include "client/vm/guest_image.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/agents/hive_error.h"
#include "client/vm/guest_rig_test.h"

namespace client {
namespace {

using guestrig::bg;

using guestrig::ImageSite;
using guestrig::smallImage;
using guestrig::writeImage;

// The names in hive/guest, so a left-over staging or ".old" folder shows.
std::vector<std::string> guestEntries(const std::string& data) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a missing hive/guest gives an end iterator rather than an
  // exception, so "no folder" and "empty folder" both come back as an empty list.
  for (const auto& e : std::filesystem::directory_iterator(data + "/hive/guest", ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting makes the list comparable with a literal vector.
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until the set-up state leaves "installing".
HiveSetupState settled(const std::string& data) {
  // 6000 polls of 10 ms bound the wait at about a minute. After that the last state is returned as
  // it is, so a stuck install shows up as a failed expectation on "installing" instead of a hang.
  for (int i = 0; i < 6000; i++) {
    HiveSetupState s = HiveGuestSetupStatus(data, "amd64");
    if (s.State != "installing") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return HiveGuestSetupStatus(data, "amd64");
}

// Walks one data folder through a first install, a check that finds it current, and an upgrade,
// because the reuse of matching files only shows when an earlier image is already in place.
TEST(GuestImage, InstallChecksSwapsAndReusesMatchingFiles) {
  ImageSite site;
  base::fs::TempDir data;
  const auto image = smallImage();
  site.publish(image);
  std::vector<std::pair<int64_t, int64_t>> progress;
  ASSERT_TRUE(HiveInstallGuest(bg(), data.path(), "amd64", [&](int64_t d, int64_t t) { progress.emplace_back(d, t); }));

  const std::string dir = hiveGuestDir(data.path(), "amd64");
  EXPECT_EQ(dir, data.path() + "/hive/guest/x86_64");
  for (const auto& [name, bytes] : image) EXPECT_EQ(base::fs::ReadFile(dir + "/" + name).value_or(""), bytes) << name;
  EXPECT_EQ(base::fs::ReadFile(dir + "/version.txt").value_or(""), "2026.11.29\n");
  EXPECT_EQ(hiveGuestInstalledVersion(data.path(), "amd64"), "2026.11.29");
  // Exactly one entry means that neither the staging folder nor the ".old" folder outlived the
  // swap.
  EXPECT_EQ(guestEntries(data.path()), std::vector<std::string>{"x86_64"});
  int64_t total = 0;
  for (const auto& [n, b] : image) total += int64_t(b.size());
  ASSERT_FALSE(progress.empty());
  // The last report must have done equal to total. The five files are 20000 to 24000 bytes in
  // steps of 1000, so both numbers end at 110000.
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
  EXPECT_EQ(HiveGuestSetupStatus(data.path(), "amd64").ToJSON().dump(), R"({"state":"ready","version":"2026.11.29"})");

  // Current: nothing is asked for again.
  ASSERT_TRUE(EnsureGuestImage(bg(), data.path(), "amd64"));
  // The count is still the one request of the first install, which shows that the check was
  // answered from the installed files.
  EXPECT_EQ(site.asked("kernel"), 1);

  // A newer image with one file changed: only that one is downloaded.
  auto next = image;
  // Index 1 is "initrd", since smallImage keeps its list in a fixed order. Both its size and its
  // bytes change, so its digest no longer matches the installed copy.
  next[1].second = standin::patterned(5000, 99);
  site.publish(next, {}, "2026.12.01");
  guestImages()["x86_64"].Version = "2026.12.01";
  ASSERT_TRUE(HiveInstallGuest(bg(), data.path(), "amd64", nullptr));
  EXPECT_EQ(base::fs::ReadFile(dir + "/initrd").value_or(""), next[1].second);
  EXPECT_EQ(hiveGuestInstalledVersion(data.path(), "amd64"), "2026.12.01");
  for (const auto& [name, bytes] : next) {
    // The version is part of the request path, so these counts start from zero for the new image.
    // The four unchanged files have the digests of the installed copies and are taken from there,
    // leaving one request, for "initrd".
    EXPECT_EQ(site.asked(name, "file", "2026.12.01"), name == "initrd" ? 1 : 0) << name;
  }
  EXPECT_EQ(guestEntries(data.path()), std::vector<std::string>{"x86_64"});
}

// Checks that an install ended midway, and then one whose file is missing on the host, both leave
// the guest folder as it was. The two rounds differ in what the status says afterwards: an older
// image still counts as usable, an absent one makes the failure visible.
TEST(GuestImage, CancelledDownloadLeavesTheOldImage) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older image" : "no image yet");
    ImageSite site;
    base::fs::TempDir data;
    // The hand-written files hold texts such as "old kernel", which match no published digest, so
    // the older image cannot spare the install its downloads.
    if (older) writeImage(hiveGuestDir(data.path(), "amd64"), "2026.10.01");
    auto [ctx, cancel] = base::WithCancel(bg());
    // Midway the install's context ends, and the rest of the file is held back until the
    // install has given up, so it cannot arrive whole meanwhile.
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    site.files.steps = 4;
    site.files.beforeStep = [&, cancel = cancel](int64_t sent) {
      // The first step passes freely; only once some bytes are out does the cancel come, so the
      // transfer is really cut in the middle and not before it began.
      if (sent == 0) return;
      cancel();
      std::unique_lock lock(mu);
      // The limit of 30 seconds lets the server's thread go on even if the install never gives up.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return over; });
    };
    site.publish(smallImage(), {{"root.sqfs", "steps"}});
    auto r = HiveInstallGuest(ctx, data.path(), "amd64", nullptr);
    {
      // The flag changes under the mutex that the waiting step checks it with; otherwise the
      // wake-up could fall between its check and its sleep.
      std::lock_guard lock(mu);
      over = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("downloading VM image root.sqfs: ")) << r.error().message();
    // In the round without an image even the x86_64 folder must be absent: a partial download
    // never takes the final name.
    EXPECT_EQ(guestEntries(data.path()), older ? std::vector<std::string>{"x86_64"} : std::vector<std::string>{});
    if (older) {
      EXPECT_EQ(hiveGuestInstalledVersion(data.path(), "amd64"), "2026.10.01");
    }

    // Through set-up start the error is kept for the status, unless an image is there.
    site.publish(smallImage(), {{"root.sqfs", "missing"}});
    // The start itself succeeds although the download will fail, because the work goes on in the
    // background. The failure is only seen by polling the status.
    auto started = HiveGuestSetupStart(data.path(), "amd64");
    ASSERT_TRUE(started);
    HiveSetupState s = settled(data.path());
    if (older) {
      // The installed 2026.10.01 differs from the table's 2026.11.29, and a bootable older image
      // outranks the failed attempt in the status.
      EXPECT_EQ(s.State, "upgrade_available");
      EXPECT_EQ(s.Version, "2026.10.01");
    } else {
      EXPECT_EQ(s.State, "failed");
      EXPECT_TRUE(s.Message.starts_with("downloading VM image root.sqfs: ")) << s.Message;
      EXPECT_EQ(s.MessageEn, s.Message);
      EXPECT_EQ(s.Code, "");
    }
    EXPECT_EQ(guestEntries(data.path()), older ? std::vector<std::string>{"x86_64"} : std::vector<std::string>{});
  }
}

// The host holds back the rest of "kernel" until `go` is set, which keeps the first install
// running for as long as the second start needs to meet it.
TEST(GuestImage, SetupStartWhileInstallingStartsNothing) {
  ImageSite site;
  base::fs::TempDir data;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  site.files.steps = 2;
  site.files.beforeStep = [&](int64_t sent) {
    if (sent == 0) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };
  site.publish(smallImage(), {{"kernel", "steps"}});
  auto first = HiveGuestSetupStart(data.path(), "amd64");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, "installing");
  // The total is known at once, while the first file is still held back, because it is the sum of
  // the table's sizes and not of what has arrived.
  EXPECT_EQ(first->Total, 20000 + 21000 + 22000 + 23000 + 24000);
  auto second = HiveGuestSetupStart(data.path(), "amd64");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, "installing");
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_EQ(settled(data.path()).State, "ready");
  // Files published with a special behaviour are counted under that name in the path, hence
  // "steps". One request for two starts means the second one joined the running install.
  EXPECT_EQ(site.asked("kernel", "steps"), 1);
  auto again = HiveGuestSetupStart(data.path(), "amd64");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "ready");
  EXPECT_EQ(site.asked("kernel", "steps"), 1);
}

TEST(GuestImage, RefusalsBeforeAnyRequest) {
  ImageSite site;
  base::fs::TempDir data;
  site.publish(smallImage());
  // Index 2 is "root.sqfs". One missing digest among five is enough to refuse the whole image,
  // before a request is sent or a folder made.
  guestImages()["x86_64"].Files[2].File.SHA256 = "";
  auto unpinned = HiveInstallGuest(bg(), data.path(), "amd64", nullptr);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(), "这个版本还没有适合这台电脑处理器的 Bot 电脑镜像。");
  EXPECT_EQ(AsHiveError(unpinned.error())->MessageEn, "No sandbox image is available for this processor architecture yet.");
  EXPECT_TRUE(site.files.requests().empty());
  EXPECT_FALSE(base::fs::Exists(data.path() + "/hive/guest"));

  // A processor without an image.
  auto none = EnsureGuestImage(bg(), data.path(), "riscv64");
  ASSERT_FALSE(none);
  auto h = AsHiveError(none.error());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Code, "not_supported");
  EXPECT_EQ(h->Message, "还没有适合这台电脑处理器（riscv64）的本机虚拟机镜像。");
  EXPECT_EQ(h->MessageEn, "There is no local VM image for this computer's processor (riscv64) yet.");
  // For an unknown processor the start returns an error, while the status below answers with an
  // ordinary "unsupported" record that a page can show.
  EXPECT_FALSE(HiveGuestSetupStart(data.path(), "riscv64"));
  EXPECT_EQ(HiveGuestSetupStatus(data.path(), "riscv64").ToJSON().dump(),
            R"({"state":"unsupported","code":"not_supported","message":"不支持此处理器架构。",)"
            R"("message_en":"This processor architecture is not supported."})");
  // The refused install above was called directly, not through the set-up start, so the state is
  // "missing" and not "failed". Clearing the digest left the sizes alone, which is why the total
  // is still 110000.
  EXPECT_EQ(HiveGuestSetupStatus(data.path(), "amd64").ToJSON().dump(), R"({"state":"missing","total":110000})");
}

TEST(GuestImage, ReadinessVersionAndDigests) {
  base::fs::TempDir data;
  const std::string dir = hiveGuestDir(data.path(), "arm64");
  EXPECT_EQ(dir, data.path() + "/hive/guest/aarch64");
  EXPECT_EQ(hiveGuestInstalledVersion(data.path(), "arm64"), "");
  // An empty version makes writeImage leave out "version.txt", the first of the two ways to get
  // "local"; the second, a file of blanks only, follows.
  writeImage(dir, "");
  EXPECT_TRUE(hiveGuestReady(data.path(), "arm64"));
  EXPECT_EQ(hiveGuestInstalledVersion(data.path(), "arm64"), "local");
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/version.txt", "  \n"));
  EXPECT_EQ(hiveGuestInstalledVersion(data.path(), "arm64"), "local");
  // Overwriting one of the four boot files with nothing is enough to lose readiness, though the
  // file still exists.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/cmdline", ""));
  EXPECT_FALSE(hiveGuestReady(data.path(), "arm64")) << "an empty boot file";

  // The digest is of the text writeImage put into "kernel", so it stands for a correct file.
  const std::string digest = standin::digestOf("old kernel");
  std::string upper = digest;
  // The cast matters because std::toupper is undefined for negative char values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(fileMatchesSHA256(dir + "/kernel", upper));
  EXPECT_FALSE(fileMatchesSHA256(dir + "/kernel", ""));
  EXPECT_FALSE(fileMatchesSHA256(dir + "/missing", digest));
  ASSERT_TRUE(copyFileStrict(dir + "/kernel", data.path() + "/copy"));
  EXPECT_EQ(base::fs::ReadFile(data.path() + "/copy").value_or(""), "old kernel");
  EXPECT_EQ(std::filesystem::status(data.path() + "/copy").permissions(), std::filesystem::perms(0600));
  EXPECT_FALSE(copyFileStrict(dir + "/missing", data.path() + "/copy2"));
}

}  // namespace
}  // namespace client
