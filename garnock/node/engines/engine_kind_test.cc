/*
 * Checks which engine kind an assignment's Kind and Runtime lead to, and how the kinds find their
 * folder, prepare and start. The first test runs a table through kindFor and then gives specKind
 * versions that cannot serve as a folder name. The second builds up a temporary folder step by
 * step, so its order matters: each program file written turns the next prepare call from waiting
 * to ready.
 */
#include "garnock/node/engines/engine_kind.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace garnock {
namespace {

const std::map<std::string, fit::EngineSpec> specs = {
    {"whisper", {.ID = "whisper", .Version = "1.2", .Roles = {"transcribe"}, .Exe = "srv", .Args = {"{port}"}}}};

// Tells kinds apart by their dynamic type. Whatever matches none of the three casts is called
// "llama", so a new kind would pass for llama here until it gets a cast of its own.
std::string kindName(const engineKind& k) {
  if (dynamic_cast<const specKind*>(&k)) return "spec";
  if (dynamic_cast<const sdKind*>(&k)) return "sd";
  if (dynamic_cast<const comfyKind*>(&k)) return "comfy";
  return "llama";
}

TEST(EngineKind, ChoiceAndFolders) {
  struct Case {
    std::string kind, runtime, engineValue;
    std::string wantKind, wantDir;
    bool wantFile;
  };
  // Kind wins over Runtime: "sdcpp" with "whisper" gives sd. A runtime missing from specs, an
  // unknown kind and "SDCPP" in capitals all fall back to llama. An engine value may carry the
  // kind as a prefix, so "sdcpp:/opt/sd" and "/opt/sd" both give the folder "/opt/sd".
  const std::vector<Case> cases = {
      {"", "", "/opt/llama", "llama", "/opt/llama", true},
      {"", "whisper", "/opt/whisper", "spec", "/opt/whisper", true},
      {"sdcpp", "whisper", "sdcpp:/opt/sd", "sd", "/opt/sd", true},
      {"", "absent", "/opt/llama", "llama", "/opt/llama", true},
      {"SDCPP", "", "/opt/llama", "llama", "/opt/llama", true},
      {"sdcpp", "", "/opt/sd", "sd", "/opt/sd", true},
      {"comfyui", "", "http://127.0.0.1:8188", "comfy", "http://127.0.0.1:8188", false},
      {"video", "", "/opt/llama", "llama", "/opt/llama", true},
  };
  for (const Case& c : cases) {
    auto k = kindFor({.Kind = c.kind, .Runtime = c.runtime}, specs);
    EXPECT_EQ(kindName(*k), c.wantKind) << c.kind << "/" << c.runtime;
    EXPECT_EQ(k->dir(c.engineValue), c.wantDir) << c.kind << "/" << c.runtime;
    EXPECT_EQ(k->needsFile(), c.wantFile) << c.kind << "/" << c.runtime;
  }

  // With an engine root the folder is root, ID and version; with an empty root the second argument
  // is used as it is.
  specKind s(specs.at("whisper"));
  EXPECT_EQ(*s.engineFolder("/data/engines", "/elsewhere"), "/data/engines/whisper/1.2");
  EXPECT_EQ(*s.engineFolder("", "/elsewhere"), "/elsewhere");
  // The version becomes one step of a path, so a dot step or a slash must be refused, or the
  // folder could lie outside "/data/engines/whisper".
  for (std::string v : {"../x", "..", ".", "a/b"}) {
    specKind bad({.ID = "whisper", .Version = v, .Exe = "srv"});
    auto f = bad.engineFolder("/data/engines", "/elsewhere");
    ASSERT_FALSE(f) << v;
    EXPECT_NE(f.error().message().find("engine whisper"), std::string::npos);
    base::Time since;
    prepResult r = bad.prepare(base::Background(), {.dir = "/elsewhere", .engineRoot = "/data/engines",
                                                    .since = &since});
    // The folder error reaches the caller unchanged through prepare, and start refuses the same
    // spec without relying on an earlier prepare.
    EXPECT_EQ(r.fail, f.error().message());
    EXPECT_FALSE(bad.start({.dir = "/elsewhere", .engineRoot = "/data/engines"}));
  }
}

TEST(EngineKind, PreparationOfEachKind) {
  base::fs::TempDir dir;
  base::Time since;
  // installDir stays empty here, which is the case of a node without an install-request folder.
  prep p{.dir = dir.path(), .since = &since, .now = base::Time::Unix(1'700'000'000)};
  EXPECT_TRUE(llamaKind().prepare(base::Background(), p).ready);
  EXPECT_TRUE(comfyKind().prepare(base::Background(), p).ready);

  // Without an install-request folder nobody can install stable-diffusion.cpp; with one,
  // the kind waits for it, and once "sd-server" is there (and no further files are to be
  // fetched) it is ready.
  prepResult sd = sdKind().prepare(base::Background(), p);
  EXPECT_FALSE(sd.ready);
  EXPECT_EQ(sd.fail, "stable-diffusion.cpp is not installed on this node");
  // The copy still points at the same since, so the sd and whisper steps share one wait clock.
  prep sdp = p;
  sdp.installDir = dir.Path("sd-requests");
  EXPECT_EQ(sdKind().prepare(base::Background(), sdp).wait, "waiting for stable-diffusion.cpp to be installed");
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("sd-server"), "", 0755));
  EXPECT_TRUE(sdKind().prepare(base::Background(), sdp).ready);
  EXPECT_EQ(comfyKind().start({.dir = "http://127.0.0.1:8188"}).error().message(),
            "the ComfyUI adapter is not available in this build");

  specKind s(specs.at("whisper"));
  p.installDir = dir.Path("requests");
  p.engineRoot = dir.Path("engines");
  prepResult wait = s.prepare(base::Background(), p);
  EXPECT_FALSE(wait.ready);
  EXPECT_EQ(wait.wait, "waiting for the client to install an engine: whisper");
  EXPECT_TRUE(base::fs::Exists(dir.Path("requests/need-engine-whisper")));
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("engines/whisper/1.2")));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("engines/whisper/1.2/srv"), "#!/bin/sh\n", 0755));
  EXPECT_TRUE(s.prepare(base::Background(), p).ready);
  // The waiting pass started the clock; finding the program must reset it, or a later wait would
  // begin with part of its limit used up.
  EXPECT_TRUE(since.IsZero());
}

}  // namespace
}  // namespace garnock
