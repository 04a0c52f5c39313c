// scripts/check-json-reads against source files written for it: each road to nlohmann's
// own reader is found with its line, and what only looks like one is not.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"

namespace {

struct Found {
  std::vector<std::string> lines;  // "file:line", in the order printed
  int code = -1;
};

// Runs the script with the files as its arguments and keeps its exit code and the place at the
// start of each output line; the rest of the line is not compared.
Found check(const std::vector<std::string>& files) {
  base::proc::RunResult r = base::proc::Run(base::Background(), {.path = SOURCE_DIR "/scripts/check-json-reads", .args = files});
  Found out{.code = r.status.code};
  for (auto line : base::Split(r.output, "\n")) {
    if (line.empty()) continue;
    // Cuts at the second colon: "/t/a.cc:3:text" has colons at 7 and 9, so "/t/a.cc:3" stays. This
    // needs paths without a colon.
    size_t second = line.find(':', line.find(':') + 1);
    out.lines.emplace_back(line.substr(0, second));
  }
  return out;
}

TEST(CheckJSONReads, FindsEveryRoadToNlohmannsReader) {
  base::fs::TempDir tmp;
  struct Case {
    std::string name, text;
    std::vector<int> found;  // the lines reported
  };
  // The numbers count lines from 1 within each text. The last row collects lookalikes: the
  // project's own parser, a comment, a shift of integers, a plain declaration and other classes'
  // parse and accept.
  const std::vector<Case> cases = {
      {"qualified.cc", "auto a = nlohmann::json::parse(s);\nauto b = ::nlohmann::ordered_json::parse(s, nullptr, false);\n", {1, 2}},
      {"short.cc", "using nlohmann::json;\njson j = json::parse(s, nullptr, false);\nbool ok = json::accept(s);\n", {2, 3}},
      {"alias.cc", "using J = nlohmann::ordered_json;\nvoid f() {\n  J v = J::parse(text);\n}\n", {3}},
      {"binary.cc", "auto v = nlohmann::json::from_cbor(bytes);\nnlohmann::json::sax_parse(s, &sax);\n", {1, 2}},
      {"templated.cc", "auto v = nlohmann::basic_json<>::parse(s);\n", {1}},
      {"stream.cc", "nlohmann::json doc;\nstd::ifstream in(path);\nin >> doc;\n", {3}},
      {"operator.cc", "std::istream& operator>>(std::istream& in, nlohmann::json& j);\n", {1}},
      {"after_url.cc", "auto u = std::string(\"http://x\"); auto j = nlohmann::json::parse(u);\n", {1}},
      {"bounded.cc",
       "#include \"base/json.h\"\nauto a = base::json::Parse(s);\nauto b = base::json::ParseLoose(s);\n"
       "// nlohmann::json::parse(s) is not used here\nint n = bits >> shift;\nnlohmann::json doc = x;\n"
       "auto hits = engine.parse(page);\nvoid loop::accept(int a);\n",
       {}},
  };
  std::vector<std::string> files;
  // Filled in the order of the files and their lines, so the comparison also fixes the order in
  // which the script reports.
  std::vector<std::string> want;
  for (const Case& c : cases) {
    files.push_back(tmp.Path(c.name));
    ASSERT_TRUE(base::fs::WriteAtomic(files.back(), c.text));
    for (int line : c.found) want.push_back(files.back() + ":" + std::to_string(line));
  }
  // Tests are not looked at, whatever they read.
  files.push_back(tmp.Path("some_test.cc"));
  ASSERT_TRUE(base::fs::WriteAtomic(files.back(), "auto j = nlohmann::json::parse(s);\n"));

  Found all = check(files);
  // Findings give exit code 1; the second run, on the two files without any, must give 0 and print
  // nothing.
  EXPECT_EQ(all.code, 1);
  EXPECT_EQ(all.lines, want);
  Found clean = check({tmp.Path("bounded.cc"), tmp.Path("some_test.cc")});
  EXPECT_EQ(clean.code, 0);
  EXPECT_TRUE(clean.lines.empty());
}

}  // namespace
