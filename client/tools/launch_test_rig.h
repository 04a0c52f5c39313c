// What the launch tests share: a data folder, the tool stand-ins on a PATH of the test's
// own, and the record of what each stand-in was started with.
#pragma once

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/cli/cli.h"
#include "client/clibase/cli_runner.h"
#include "client/test_support/scoped_env.h"

namespace client::testing {

// A variable of a recorded start, "<unset>" when the tool did not get it.
inline std::string envOf(const nlohmann::json& start, const std::string& name) {
  return start["env"].contains(name) ? start["env"][name].get<std::string>() : "<unset>";
}
inline std::vector<std::string> words(const nlohmann::json& start) {
  return start["args"].get<std::vector<std::string>>();
}
// The permission bits of a file or folder; 0 when it cannot be read.
inline unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0;
}

struct Launched {
  int code;
  std::string out, err;
};

class LaunchRig {
 public:
  LaunchRig()
      : path_("PATH", tmp.Path("bin").c_str()),
        home_("HOME", tmp.Path("home").c_str()),
        nodePath_("NODE_PATH", PEERS_DIR "/node_modules"),
        record_("LAUNCH_RECORD", tmp.Path("rec").c_str()),
        exit_("LAUNCH_TOOL_EXIT", nullptr),
        signal_("LAUNCH_TOOL_SIGNAL", nullptr),
        claudeDir_("CLAUDE_CONFIG_DIR", nullptr),
        factory_("FACTORY_HOME_OVERRIDE", nullptr) {
    saved_ = cliRunner();
    // The data folder's models only, never this computer's Ollama folder.
    cliRunner() = [](Store& s) {
      auto r = std::make_unique<LocalRunner>();
      r->Dir = s.Dir();
      r->OllamaDir = s.Dir() + "/no-ollama";
      return r;
    };
    EXPECT_TRUE(base::fs::MkdirAll(tmp.Path("bin")));
    EXPECT_TRUE(base::fs::MkdirAll(tmp.Path("home")));
    EXPECT_TRUE(base::fs::MkdirAll(tmp.Path("rec")));
    EXPECT_TRUE(base::fs::MkdirAll(data()));
    EXPECT_TRUE(base::fs::Exists(PEERS_DIR "/node_modules/openai")) << "run scripts/install-test-peers";
    for (const char* tool : {"claude", "codex", "opencode", "droid", "dsh"}) {
      const std::string script = "#!" + node() + "\nrequire(\"" LAUNCH_TOOL_JS "\")(\"" + tool + "\");\n";
      EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path(std::string("bin/") + tool), script, 0755));
    }
  }
  ~LaunchRig() { cliRunner() = saved_; }

  // The data folder: the rig's own unless a test points it at another.
  std::string data() { return folder.empty() ? tmp.Path("data") : folder; }

  // Runs the command as the dispatcher does, with `input` as standard input.
  Launched run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"/opt/tembramesh-core", "-data", data(), "launch"});
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = runCommand(args, in, out, err);
    return {code, out.str(), err.str()};
  }

  // Every start of the tool so far, oldest first.
  std::vector<nlohmann::json> starts(const std::string& tool) {
    std::vector<nlohmann::json> out;
    auto text = base::fs::ReadFile(tmp.Path("rec/" + tool + ".jsonl"));
    if (!text) return out;
    for (auto line : base::Split(*text, "\n")) {
      if (!line.empty()) out.push_back(base::json::ParseLoose(line));
    }
    return out;
  }
  nlohmann::json last(const std::string& tool) {
    auto all = starts(tool);
    return all.empty() ? nlohmann::json() : all.back();
  }

  // The launcher's node program, found before PATH is narrowed to the stand-ins.
  static const std::string& node() {
    static const std::string path = base::proc::LookPath("node").value_or("/usr/bin/node");
    return path;
  }

  base::fs::TempDir tmp;
  std::string folder;

 private:
  const std::string nodeFound_ = node();
  ScopedEnv path_, home_, nodePath_, record_, exit_, signal_, claudeDir_, factory_;
  cliRunnerFunc saved_;
};

}  // namespace client::testing
