// Getting a stable-diffusion.cpp model ready: the install request to the client and the
// further files through the real model fetcher.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/fs.h"
#include "garnock/node/engines/sdcpp.h"
#include "garnock/node/models/fetcher_testing.h"

namespace garnock {
namespace {

// One node's view of an install: a request folder, an engine folder and the wait's start, all
// under a temporary directory. `dir` has to stay the first member, since the paths after it are
// built from it in declaration order.
struct installRig {
  base::fs::TempDir dir;
  std::string requests = dir.Path("requests");
  std::string engine = dir.Path("sdcpp");
  std::string need = base::fs::Join(requests, "need-sdcpp");
  base::FakeClock clock{base::Time::Unix(1'700'000'000)};
  base::Time since;

  // Each pass moves the clock on by 2 seconds after the call, so successive passes run at 0, 2 and
  // 4 seconds and the clock already stands past the pass just made.
  std::pair<bool, std::string> pass(bool video = false) {
    auto r = sdInstallFor(requests, engine, video, since, clock.Now());
    clock.Advance(base::kSecond * 2);
    return r;
  }
  // Puts an executable stub into the engine folder; the mode 0755 matters where the check looks
  // for a program rather than a mere file.
  void program(const std::string& name) {
    ASSERT_TRUE(base::fs::MkdirAll(engine));
    ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(engine, name), "#!/bin/sh\n", 0755));
  }
};

TEST(SDInstall, AsksOnceAgainAfterADeleteAndGivesUpAfterHalfAnHour) {
  installRig r;
  const base::Time first = r.clock.Now();
  EXPECT_EQ(r.pass(), std::make_pair(false, std::string()));
  // The request file holds the time of asking: 1,700,000,000 Unix seconds is 22:13:20 on that day.
  EXPECT_EQ(base::fs::ReadFile(r.need).value_or(""), "2023-11-14T22:13:20Z");
  struct stat st{};
  ASSERT_EQ(::stat(r.need.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(r.pass().first);
  EXPECT_EQ(base::fs::ReadFile(r.need).value_or(""), "2023-11-14T22:13:20Z");  // not rewritten
  ASSERT_TRUE(base::fs::Remove(r.need));
  EXPECT_EQ(r.pass().second, "");
  // The passes ran at :20, :22 and :24, so the new stamp shows that the third one wrote the file
  // again after the delete.
  EXPECT_EQ(base::fs::ReadFile(r.need).value_or(""), "2023-11-14T22:13:24Z");

  // Exactly 30 minutes still counts as waiting; one second more is the first moment that fails.
  r.clock.Set(first + base::kMinute * 30);
  EXPECT_EQ(r.pass().second, "");
  r.clock.Set(first + base::kMinute * 30 + base::kSecond);
  EXPECT_EQ(r.pass().second, "the client did not install stable-diffusion.cpp in time");
  EXPECT_TRUE(r.since.IsZero());
  EXPECT_EQ(r.pass().second, "");  // a new wait
  // The failing pass ran at 30 minutes and 1 second and then advanced the clock by 2, so the next
  // wait begins at 30 minutes and 3 seconds.
  EXPECT_EQ(r.since, first + base::kMinute * 30 + base::kSecond * 3);
}

TEST(SDInstall, TheClientsFailureTheMissingFolderAndTheProgramsOfEachMode) {
  installRig r;
  EXPECT_FALSE(r.pass().first);
  // The client reports a failure by leaving this file; its text comes back without the line break,
  // and the file is consumed so that one failure is reported once.
  ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(r.requests, "failed-sdcpp"), "disk full\n", 0644));
  EXPECT_EQ(r.pass().second, "install failed: disk full");
  EXPECT_FALSE(base::fs::Exists(base::fs::Join(r.requests, "failed-sdcpp")));
  EXPECT_TRUE(r.since.IsZero());

  // A fresh start time keeps this call apart from the rig's own wait. With no request folder there
  // is nobody to ask, so the failure comes at once.
  base::Time since;
  EXPECT_EQ(sdInstallFor("", r.engine, false, since, r.clock.Now()).second,
            "stable-diffusion.cpp is not installed on this node");

  // A picture model needs "sd-server"; a video model "sd-cli" and ffmpeg, in the folder
  // or its "bin".
  r.program("sd-cli");
  // With "sd-cli" alone neither mode is ready: pictures lack "sd-server" and videos lack ffmpeg.
  EXPECT_FALSE(r.pass(false).first);
  EXPECT_FALSE(r.pass(true).first);
  ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(r.engine, "bin")));
  ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(r.engine, "bin/ffmpeg"), "", 0755));
  EXPECT_EQ(r.pass(true), std::make_pair(true, std::string()));
  // Becoming ready ends the wait, so a later loss of the program would get the full half hour
  // again.
  EXPECT_TRUE(r.since.IsZero());
  EXPECT_FALSE(r.pass(false).first);
  r.program("sd-server");
  EXPECT_TRUE(r.pass(false).first);
}

class SDAuxTest : public FetcherTest {};

// Runs the two files through the fetcher one after the other, then adds a third whose digest
// cannot match.
TEST_F(SDAuxTest, FetchesEachFileWithItsRoleInTheProgress) {
  const std::string vae = patterned(400'000, 1), llm = patterned(1000, 2);
  primary.put("vae.safetensors", vae);
  primary.put("llm.gguf", llm);
  // The first file's download waits halfway until the test has seen its progress.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  primary.steps = 2;
  primary.beforeStep = [&](int64_t sent) {
    // The first step passes freely; the next one blocks with part of the file sent, which holds
    // the progress above zero and below the end.
    if (sent == 0) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  };
  Assignment a;
  a.Model = "wan";
  a.Aux = {{.Role = "vae", .File = f.dir + "/vae.safetensors", .URL = primary.url("/steps/vae.safetensors"),
            .SHA256 = digestOf(vae), .Size = int64_t(vae.size())},
           {.Role = "llm", .File = f.dir + "/llm.gguf", .URL = primary.url("/file/llm.gguf"), .SHA256 = digestOf(llm),
            .Size = int64_t(llm.size())}};

  std::string progress;
  // Polls for at most 2000 rounds of 10 ms, about 20 seconds. The pattern wants a percentage above
  // zero, so "vae 0%" or an empty progress keeps the loop going.
  for (int i = 0; i < 2000 && !std::regex_match(progress, std::regex("vae [1-9][0-9]*%")); ++i) {
    auto [done, p, err] = ensureAux(base::Background(), f, a);
    ASSERT_FALSE(done);
    ASSERT_FALSE(err) << err->message();
    progress = p;
    if (!std::regex_match(progress, std::regex("vae [1-9][0-9]*%"))) base::Background().Wait(base::kMillisecond * 10);
  }
  EXPECT_TRUE(std::regex_match(progress, std::regex("vae [1-9][0-9]*%"))) << progress;
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  f.awaitDone(a.Aux[0].File);
  // With the first file complete, this call passes over it and is the first to ask for the second,
  // hence the "llm " prefix.
  auto [done, p, err] = ensureAux(base::Background(), f, a);
  EXPECT_FALSE(done);
  EXPECT_EQ(p.substr(0, 4), "llm ");
  f.awaitDone(a.Aux[1].File);
  EXPECT_TRUE(std::get<0>(ensureAux(base::Background(), f, a)));
  EXPECT_EQ(read(a.Aux[0].File), vae);
  EXPECT_EQ(read(a.Aux[1].File), llm);

  // A file that does not match its digest is an error of its role.
  a.Aux.push_back({.Role = "t5xxl", .File = f.dir + "/t5.gguf", .URL = primary.url("/file/llm.gguf"),
                   .SHA256 = digestOf("something else"), .Size = int64_t(llm.size())});
  (void)ensureAux(base::Background(), f, a);
  // The server sends the 1000 bytes of the "llm" file, so the size agrees and the digest alone is
  // wrong. The call before this starts the download; the one after it collects the error.
  f.awaitDone(a.Aux[2].File);
  auto [done2, p2, err2] = ensureAux(base::Background(), f, a);
  EXPECT_FALSE(done2);
  EXPECT_EQ(p2.substr(0, 6), "t5xxl ");
  ASSERT_TRUE(err2);
  EXPECT_FALSE(base::fs::Exists(a.Aux[2].File));
}

}  // namespace
}  // namespace garnock
