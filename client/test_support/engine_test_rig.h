// For the engine tests: a data folder with the llama.cpp server stand-in placed where the
// client looks for the real one, and model files whose headers and stand-in behaviour a
// test chooses.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/engines/local_runner.h"
#include "fit/gguf_test_builder.h"

namespace client::testing {

struct engineRig {
  base::fs::TempDir tmp;
  LocalRunner runner;

  // `cls` empty: no server program yet.
  explicit engineRig(const std::string& cls = "cpu") {
    runner.Dir = tmp.path();
    if (!cls.empty()) placeServer(cls);
  }

  void placeServer(const std::string& cls) {
    const std::string dir = tmp.Path("llama/" + cls);
    EXPECT_TRUE(base::fs::MkdirAll(dir));
    EXPECT_EQ(::symlink(LLAMA_STANDIN, (dir + "/llama-server").c_str()), 0);
  }

  // A GGUF model file trained for `contextLen` tokens (none when 0), with the stand-in's
  // behaviour for it (JSON, see testing/llama/main.cc) when given.
  LocalModel model(const std::string& name, uint32_t contextLen, const std::string& behaviour = "",
                   int pooling = -1) {
    fit::testing::GGUFBuilder b;
    b.text("general.architecture", "llama");
    if (contextLen > 0) b.u32("llama.context_length", contextLen);
    if (pooling >= 0) b.u32("llama.pooling_type", uint32_t(pooling));
    const std::string bytes = b.bytes();
    EXPECT_TRUE(base::fs::MkdirAll(tmp.Path("models")));
    const std::string file = tmp.Path("models/" + name + ".gguf");
    EXPECT_TRUE(base::fs::WriteAtomic(file, bytes, 0644));
    behave(file, behaviour);
    return LocalModel{.Name = name, .File = file, .Size = int64_t(bytes.size())};
  }

  static void behave(const std::string& modelFile, const std::string& behaviour) {
    const std::string path = modelFile + ".standin.json";
    if (behaviour.empty()) {
      (void)base::fs::Remove(path);
      return;
    }
    EXPECT_TRUE(base::fs::WriteAtomic(path, behaviour, 0644));
  }

  std::string log() { return base::fs::ReadFile(tmp.Path("local-engine.log")).value_or(""); }
};

}  // namespace client::testing
