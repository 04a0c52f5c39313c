/*
 * Checks the rules for engine descriptions and the parsing of whole files. The first test starts
 * each case from the same valid record, applies one edit and compares the complete message, so a
 * change of wording or of rule order in Check shows up here. The second gives JSON text to
 * ParseEngineSpecs and looks at the resulting map or at the error.
 */
#include "fit/engine_spec.h"

#include <gtest/gtest.h>

namespace fit {
namespace {

// Passes Check as it stands, and the fields it leaves out are optional there, so a case fails only
// through its own edit.
EngineSpec good() {
  return EngineSpec{.ID = "whisper", .Version = "1.2.0", .Roles = {"asr"}, .Exe = "server",
                    .Args = {"--host", "{host}", "--port", "{port}"}};
}

TEST(EngineSpec, CheckRulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*edit)(EngineSpec&);
    const char* want;  // empty: passes
  };
  const std::string id64(64, 'a');
  // Static because a lambda without captures can use it, while it could not use the local id64.
  static std::string longID;
  longID = id64;
  // Some rows break two rules at once and fix which is reported first: Egress before HealthPath,
  // and an unknown placeholder before the address in the same argument. Others sit on both sides
  // of a limit: an id of 64 characters passes and one of 65 fails, as do 256 and 257 for
  // MaxParallel.
  const Case cases[] = {
      {"64-character id", [](EngineSpec& s) { s.ID = longID; }, ""},
      {"65-character id", [](EngineSpec& s) { s.ID = longID + "a"; },
       "engine id \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\": lower-case letters, digits, . _ - only"},
      {"capital", [](EngineSpec& s) { s.ID = "Llama"; }, "engine id \"Llama\": lower-case letters, digits, . _ - only"},
      {"dash first", [](EngineSpec& s) { s.ID = "-x"; }, "engine id \"-x\": lower-case letters, digits, . _ - only"},
      {"dot first", [](EngineSpec& s) { s.ID = ".x"; }, "engine id \".x\": lower-case letters, digits, . _ - only"},
      {"empty id", [](EngineSpec& s) { s.ID = ""; }, "engine id \"\": lower-case letters, digits, . _ - only"},
      {"punctuated id", [](EngineSpec& s) { s.ID = "a.b_c-d"; }, ""},
      {"digit id", [](EngineSpec& s) { s.ID = "7b"; }, ""},
      {"no version", [](EngineSpec& s) { s.Version = ""; }, "engine whisper: no pinned version"},
      {"no roles", [](EngineSpec& s) { s.Roles = {}; }, "engine whisper: no roles"},
      {"exe in folder", [](EngineSpec& s) { s.Exe = "bin/server"; },
       "engine whisper: exe \"bin/server\" must be a program name inside the engine folder"},
      {"exe backslash", [](EngineSpec& s) { s.Exe = "bin\\server"; },
       "engine whisper: exe \"bin\\\\server\" must be a program name inside the engine folder"},
      {"exe drive", [](EngineSpec& s) { s.Exe = "C:server"; },
       "engine whisper: exe \"C:server\" must be a program name inside the engine folder"},
      {"exe dot", [](EngineSpec& s) { s.Exe = "."; }, "engine whisper: exe \".\" must be a program name inside the engine folder"},
      {"exe dotdot", [](EngineSpec& s) { s.Exe = ".."; }, "engine whisper: exe \"..\" must be a program name inside the engine folder"},
      {"exe empty", [](EngineSpec& s) { s.Exe = ""; }, "engine whisper: exe \"\" must be a program name inside the engine folder"},
      {"egress before health", [](EngineSpec& s) { s.Egress = true; s.HealthPath = "health"; },
       "engine whisper: an engine that reaches out to the network by itself is not accepted"},
      {"health without slash", [](EngineSpec& s) { s.HealthPath = "health"; },
       "engine whisper: health_path \"health\" must start with /"},
      {"health path", [](EngineSpec& s) { s.HealthPath = "/v1/health"; }, ""},
      {"parallel 256", [](EngineSpec& s) { s.MaxParallel = 256; }, ""},
      {"parallel 257", [](EngineSpec& s) { s.MaxParallel = 257; }, "engine whisper: max_parallel 257 out of range"},
      {"parallel -1", [](EngineSpec& s) { s.MaxParallel = -1; }, "engine whisper: max_parallel -1 out of range"},
      {"bad role", [](EngineSpec& s) { s.Roles = {"chat", "speech"}; }, "engine whisper: \"speech\" is not a role"},
      {"determinism case", [](EngineSpec& s) { s.Determinism = "Exact"; },
       "engine whisper: determinism \"Exact\" is not exact, seeded or none"},
      {"determinism seeded", [](EngineSpec& s) { s.Determinism = "seeded"; }, ""},
      {"listens on ::", [](EngineSpec& s) { s.Args = {"--listen", "{host}:{port}", "--bind", "::1"}; },
       "engine whisper: argument \"::1\" listens beyond this machine"},
      {"placeholder before address", [](EngineSpec& s) { s.Args = {"--port", "{port}", "0.0.0.0{model_path}"}; },
       "engine whisper: unknown placeholder {model_path}"},
      {"capital placeholder is text", [](EngineSpec& s) { s.Args = {"--port", "{PORT}"}; },
       "engine whisper: the arguments never use {port}"},
      {"env without =", [](EngineSpec& s) { s.Env = {"FOO"}; },
       "engine whisper: environment entry \"FOO\" is not NAME=value"},
      {"env forms", [](EngineSpec& s) { s.Env = {"=x", "HOME={model}"}; }, ""},
      {"env placeholder", [](EngineSpec& s) { s.Env = {"A={seed}"}; }, "engine whisper: unknown placeholder {seed}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSpec s = good();
    c.edit(s);
    auto r = Check(s);
    // want is a C string, so comparing it with "" directly would compare pointers.
    if (std::string(c.want).empty()) {
      // The streamed part is evaluated only when the expectation fails, which is when r holds an
      // error.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // An unexpected pass ends the whole test here, because the next line reads an error that
      // would not exist; the remaining cases are then not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(EngineSpec, ParseFiles) {
  // A missing list counts as an empty one, not as an error.
  auto none = ParseEngineSpecs("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = ParseEngineSpecs(R"({"engines": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The first record also holds an unknown key, which is ignored. The second has its placeholder
  // inside a longer argument, which still counts as using the port.
  auto two = ParseEngineSpecs(R"({"engines": [
      {"id": "b", "version": "1", "roles": ["chat"], "exe": "srv", "args": ["{port}"], "max_parallel": 4,
       "determinism": "exact", "resume_fast": true, "license": "MIT", "extra": 1},
      {"id": "a", "version": "2", "roles": ["tts"], "exe": "srv", "args": ["--port={port}"], "env": ["X=1"]}]})");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at("b").MaxParallel, 4);
  EXPECT_EQ(two->at("b").Determinism, "exact");
  EXPECT_TRUE(two->at("b").ResumeFast);
  EXPECT_EQ(two->at("a").Env, std::vector<std::string>{"X=1"});

  auto dup = ParseEngineSpecs(R"({"engines": [
      {"id": "a", "version": "1", "roles": ["chat"], "exe": "srv", "args": ["{port}"]},
      {"id": "a", "version": "1", "roles": ["chat"], "exe": "srv", "args": ["{port}"]}]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "engine specs: duplicate engine \"a\"");

  // The second record is both a repeat and without a version; the missing version is reported
  // because Check runs before the search for duplicates.
  auto dupBad = ParseEngineSpecs(R"({"engines": [
      {"id": "a", "version": "1", "roles": ["chat"], "exe": "srv", "args": ["{port}"]},
      {"id": "a", "roles": ["chat"], "exe": "srv", "args": ["{port}"]}]})");
  ASSERT_FALSE(dupBad);
  EXPECT_EQ(dupBad.error().message(), "engine specs: engine a: no pinned version");

  // Empty text, an array at the top, an object in place of the list, and cut-off JSON. Only the
  // prefix is compared, so the test does not depend on the decoder's own wording.
  for (const char* bad : {"", "[1]", R"({"engines": {}})", "{"}) {
    auto r = ParseEngineSpecs(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("engine specs: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace fit
