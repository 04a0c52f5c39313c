/*
 * Runs the path tests over tables of good and bad strings and the folder maker over a real temp
 * folder, then checks the JSON form of a command's result and how a cell shows whether it can be
 * reset.
 */
#include "agent/cell/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/cell/cell.h"
#include "agent/cell/process_cell.h"
#include "base/fs.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

namespace agent {
namespace {

TEST(Paths, CleanRelPath) {
  struct Case {
    std::string in, want, err;
  };
  for (const Case& c : std::vector<Case>{
           {"a/b.txt", "a/b.txt", ""},
           {"a//b", "", "invalid path segment"},
           {"a/", "", "invalid path segment"},
           {"./a", "", "invalid path segment"},
           {"a/../b", "", "invalid path segment"},
           {"..", "", "invalid path segment"},
           {"/a", "", "path must be relative"},
           {"a\\b", "", "invalid path separator"},
           {std::string("a\0b", 3), "", "invalid path separator"},
           {"", "", ""},
           {".", "", ""},
       }) {
    auto r = cleanRelPath(c.in);
    // An empty `err` marks a path that must be accepted, so "" and "." are successes that yield
    // "".
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(Paths, SafeRel) {
  // "..a" and "a.." pass because ".." is refused only as a whole element; a byte \xff cannot occur
  // in valid UTF-8.
  for (std::string ok : {".", "a", "a/b", "a b/c.d", "\xc3\xa9/x", "..a", "a.."}) EXPECT_TRUE(safeRel(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/.", "a/../b", "..", "a\\b", "\xff", std::string("a\0", 2)}) {
    EXPECT_FALSE(safeRel(bad)) << bad;
  }
}

TEST(Paths, MkdirAllRoot) {
  base::fs::TempDir tmp;
  auto root = base::fs::Root::Open(tmp.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("a"), 0755));
  ASSERT_TRUE(mkdirAllRoot(*root, "a/b"));
  struct stat st;
  ASSERT_EQ(stat(tmp.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the existing folder is left alone";
  ASSERT_EQ(stat(tmp.Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(mkdirAllRoot(*root, "x/y/z"));
  EXPECT_TRUE(base::fs::Exists(tmp.Path("x/y/z")));

  // Making "f" reports that it exists, which is accepted, so the error comes one level down at
  // "f/b".
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("f"), "", 0644));
  auto r = mkdirAllRoot(*root, "f/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir f/b: not a directory");
  // The text "out/evil" is a clean path; it is the folder handle that refuses to follow a link out
  // of its root.
  ASSERT_EQ(symlink("/tmp", tmp.Path("out").c_str()), 0);
  EXPECT_FALSE(mkdirAllRoot(*root, "out/evil"));
}

TEST(CellContract, ResultJSONAndOptionalReset) {
  // `timed_out` is written only when true, and the decoded text must still equal the original
  // value.
  EXPECT_EQ(base::json::Canonical(ExecResult{.Output = "ok\n", .ExitCode = 0}.ToJSON()),
            R"({"output":"ok\n","exit_code":0})");
  ExecResult timed{.Output = "", .ExitCode = -1, .TimedOut = true};
  std::string text = base::json::Canonical(timed.ToJSON());
  EXPECT_EQ(text, R"({"output":"","exit_code":-1,"timed_out":true})");
  ExecResult back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(back, timed);

  std::unique_ptr<Cell> cell = std::make_unique<ProcessCell>("/tmp");
  // The cast is how a caller holding a plain Cell learns at run time whether it offers Reset; null
  // means it does not.
  EXPECT_EQ(dynamic_cast<Resetter*>(cell.get()), nullptr) << "a process cell has nothing to reset";
  EXPECT_FALSE(cell->Network());
  EXPECT_TRUE(ProcessCell("/tmp", true).Network());
}

}  // namespace
}  // namespace agent
