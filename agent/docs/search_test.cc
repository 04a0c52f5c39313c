// The search tool over real workspaces: its replies, the walk, the passages and the word
// ranking as the tool shows them.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/docs/search.h"
#include "agent/docs/search_rig_test.h"
#include "agent/docs/zip_rig_test.h"
#include "base/fs.h"

namespace agent {
namespace {

using searchrig::pdfWith;
using searchrig::put;
using searchrig::searchCall;

ExecResult search(const std::string& workspace, const std::string& args) {
  embedCache cache;
  return searchDocuments(base::Background(), workspace, searchCall(args), nullptr, cache);
}

TEST(SearchTool, Replies) {
  base::fs::TempDir dir, outside;
  const std::string ws = dir.Path("ws");
  put(ws, "input/report.md", "quarterly revenue grew\n");
  put(ws, "notes.md", "meeting notes about hiring\n");
  put(ws, "README", "walrus without an extension\n");
  put(ws, "photo.png", "walrus in a picture\n");
  put(ws, ".git/config.md", "hidden walrus\n");
  put(ws, "node_modules/pkg/readme.md", "module walrus\n");
  put(ws, ".notes/n.md", "note walrus\n");
  put(ws, ".notes/.deep/d.md", "deep walrus\n");
  put(ws, ".notes/node_modules/m.md", "modules walrus\n");
  put(ws, "big/huge.txt", std::string(5 << 20, 'z') + " zebra\n");
  put(ws, "big/huge.pdf", pdfWith("zebra stripes", 30 << 20));
  put(ws, "bad/latin.txt", "caf\xe9 zebra\n");
  put(ws, "bad/ok.txt", "plain zebra\n");
  put(ws, "broken/deck.pptx", "not a zip, zebra");
  std::string aardvarks;
  while (aardvarks.size() < 1500) aardvarks += "aardvark ";
  aardvarks.resize(1500);
  put(ws, "long/l.txt", aardvarks);
  put(ws, "same/a.md", "tie word\n");
  put(ws, "same/b.md", "tie word\n");
  put(ws, "case/LOUD.MD", "loud otter\n");
  // Links lead nowhere, whether they point out of the workspace or into it.
  put(outside.Path(""), "secret.md", "escaped walrus\n");
  std::filesystem::create_directories(ws + "/links");
  std::filesystem::create_symlink(outside.Path("secret.md"), ws + "/links/out.md");
  std::filesystem::create_directory_symlink(outside.Path(""), ws + "/links/outdir");
  std::filesystem::create_symlink("../notes.md", ws + "/links/in.md");

  const std::string shown1200 = aardvarks.substr(0, 1200) + "…";
  struct replyCase {
    std::string name, args, want;
    int exit = 0;
  };
  const std::vector<replyCase> cases = {
      {"blank query", R"({"query":"  \t "})", "the arguments must be JSON with query", -1},
      {"not JSON", "revenue", "the arguments must be JSON with query", -1},
      {"query not a string", R"({"query":5})", "the arguments must be JSON with query", -1},
      {"punctuation only", R"({"query":"?! … ——"})", "the query has no words to look for", -1},
      {"a folder climbing out with backslashes", R"({"query":"revenue","dir":"..\\..\\input"})",
       "1 passages from 1 files searched by words:\n\n--- input/report.md, lines 1-2\nquarterly revenue grew\n"},
      {"a missing folder", R"({"query":"revenue","dir":" nope/ "})", "no text files to search there (nope)"},
      {"a folder of links only", R"({"query":"walrus","dir":"links"})", "no text files to search there (links)"},
      // The 5 MiB text is over its limit, the 30 MiB PDF is not.
      {"size limits", R"({"query":"zebra","dir":"big"})",
       "1 passages from 1 files searched by words:\n\n--- big/huge.pdf, lines 1-4\n[page 1]\nzebra stripes\n"},
      {"text that is not UTF-8 is not counted", R"({"query":"zebra","dir":"bad"})",
       "1 passages from 1 files searched by words:\n\n--- bad/ok.txt, lines 1-2\nplain zebra\n"},
      {"a document that does not convert is not counted", R"({"query":"zebra","dir":"broken"})",
       "no text files to search there (broken)"},
      // Hidden folders, node_modules, links, files of other kinds and the skipped files
      // above are not among the eight read.
      {"nothing matches", R"({"query":"walrus"})", "nothing matches in 8 files; try other words"},
      {"a hidden folder named", R"({"query":"walrus","dir":".notes"})",
       "1 passages from 1 files searched by words:\n\n--- .notes/n.md, lines 1-2\nnote walrus\n"},
      {"a long passage is cut", R"({"query":"aardvark","dir":"long"})",
       "1 passages from 1 files searched by words:\n\n--- long/l.txt, lines 1-1\n" + shown1200 + "\n"},
      {"equal scores in walk order, a term in every passage still found", R"({"query":"tie","dir":"same"})",
       "2 passages from 2 files searched by words:\n\n--- same/a.md, lines 1-2\ntie word\n\n--- same/b.md, lines 1-2\n"
       "tie word\n"},
      {"extensions in any case", R"({"query":"Otter","dir":"case"})",
       "1 passages from 1 files searched by words:\n\n--- case/LOUD.MD, lines 1-2\nloud otter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResult r = search(ws, c.args);
    EXPECT_EQ(r.Output, c.want);
    EXPECT_EQ(r.ExitCode, c.exit);
    EXPECT_FALSE(r.TimedOut);
  }

  std::filesystem::create_directories(dir.Path("empty"));
  EXPECT_EQ(search(dir.Path("empty"), R"({"query":"x"})").Output, "no text files to search there (.)");
  ExecResult gone = search(dir.Path("gone"), R"({"query":"x"})");
  EXPECT_EQ(gone.Output, "the workspace cannot be read");
  EXPECT_EQ(gone.ExitCode, -1);
}

TEST(SearchTool, Ranking) {
  base::fs::TempDir dir;
  const std::string ws = dir.Path("ws");
  // Nine passages, six shown: the query's rare word outweighs its common one.
  put(ws, "a.md", "cat cat cat cat\n");
  put(ws, "b.md", "cat dog\n");
  put(ws, "c.md", "cat and a rare lynx\n");
  for (int i = 0; i < 5; ++i) put(ws, "d" + std::to_string(i) + ".md", "cat " + std::to_string(i) + "\n");
  put(ws, "e.md", "lynx\tlynx lynx\n");
  const std::string out = search(ws, R"({"query":"lynx cat"})").Output;
  EXPECT_TRUE(out.starts_with("6 passages from 9 files searched by words:\n\n--- e.md, lines 1-2\n")) << out;
  EXPECT_LT(out.find("--- c.md"), out.find("--- a.md"));
}

// Files are read several at a time but counted in walk order: the files over the limits,
// and the order of equal scores, are those of one reader going through the walk.
TEST(SearchTool, LimitsAndOrderOfTheWalk) {
  base::fs::TempDir dir;
  const std::string ws = dir.Path("ws");
  const std::string docx = ziprig::zip({{"word/document.xml", ziprig::wordXML({"filler"})}});
  // 2,003 files, two of them not counted: the 2,000 counted end with n2001.
  for (int i = 0; i < 2003; ++i) {
    const std::string name = fmt::format("lim/n{:04}", i);
    if (i == 500) {
      put(ws, name + ".md", "caf\xe9 beyond past\n");
    } else if (i == 700) {
      put(ws, name + ".docx", "not a zip, beyond past");
    } else if (i % 50 == 0) {
      put(ws, name + ".docx", docx);
    } else {
      put(ws, name + ".md", i == 2001 ? "beyond\n" : i == 2002 ? "past\n" : "filler\n");
    }
  }
  // 15 files of 4 MiB and one 100 bytes short of the next 4 MiB: 100 bytes of text are
  // left, too few for c2's 200 and enough for c3's 100.
  const std::string mib4(4 << 20, 'x');
  for (int i = 1; i <= 15; ++i) put(ws, fmt::format("big/b{:02}.txt", i), mib4);
  put(ws, "big/c1.txt", mib4.substr(100));
  put(ws, "big/c2.txt", "skipped" + std::string(193, ' '));
  put(ws, "big/c3.txt", "fits" + std::string(95, ' ') + "\n");
  put(ws, "big/c4.txt", "over\n");
  // Equal passages in files that take different times to read.
  for (const char* f : {"tie/a/1.md", "tie/a/2.txt", "tie/b/1.md", "tie/c.md", "tie/d.md", "tie/e.md", "tie/f.md"}) {
    put(ws, f, "tie word\n");
  }
  put(ws, "tie/a/0.docx", ziprig::zip({{"word/document.xml", ziprig::wordXML({"tie word"})}}));
  put(ws, "tie/a/0.md", std::string(3 << 20, ' ') + "tie word\n");

  struct limitCase {
    std::string name, args, want;
  };
  const std::vector<limitCase> cases = {
      {"2000 files", R"({"query":"beyond past","dir":"lim"})",
       "1 passages from 2000 files searched by words:\n\n--- lim/n2001.md, lines 1-2\nbeyond\n"},
      {"64 MiB of text", R"({"query":"skipped fits over","dir":"big"})",
       "1 passages from 17 files searched by words:\n\n--- big/c3.txt, lines 1-2\nfits\n"},
      {"equal scores", R"({"query":"tie","dir":"tie"})",
       "6 passages from 9 files searched by words:\n\n--- tie/a/0.docx, lines 1-2\ntie word\n\n--- tie/a/0.md, lines "
       "1-1\ntie word\n\n--- tie/a/1.md, lines 1-2\ntie word\n\n--- tie/a/2.txt, lines 1-2\ntie word\n\n--- tie/b/1.md, "
       "lines 1-2\ntie word\n\n--- tie/c.md, lines 1-2\ntie word\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(ws, c.args).Output, c.want);
  }
}

TEST(SearchPassages, Cutting) {
  struct cutCase {
    std::string name, text;
    std::vector<std::tuple<int, int, std::string>> want;  // line, end, text
  };
  const std::string x500(500, 'x'), y500(500, 'y');
  std::string e400, e399;
  for (int i = 0; i < 400; ++i) e400 += "é";
  for (int i = 0; i < 399; ++i) e399 += "é";
  const std::vector<cutCase> cases = {
      {"801 characters on one line", std::string(801, 'a'), {{1, 1, std::string(801, 'a')}}},
      {"two lines of 500", x500 + "\n" + y500, {{1, 1, x500}, {2, 2, y500}}},
      {"a text ending with a line end", "a\nb\n", {{1, 3, "a\nb"}}},
      {"characters, not bytes", e400 + "\n" + e399, {{1, 2, e400 + "\n" + e399}}},
      {"a passage of blanks is dropped, its lines counted", x500 + "\n" + std::string(500, ' ') + "\n" + y500,
       {{1, 1, x500}, {3, 3, y500}}},
      {"carriage returns stay", "a\r\nb", {{1, 2, "a\r\nb"}}},
      {"no text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<int, int, std::string>> got;
    for (const auto& p : cutPassages("f.txt", c.text)) {
      EXPECT_EQ(p.file, "f.txt");
      got.emplace_back(p.line, p.end, p.text);
    }
    EXPECT_EQ(got, c.want);
  }
}

// An all-ASCII text is cut by byte counts, any other by characters: the same text with
// every "x" a two-byte "é" must be cut at the same lines, whatever the lengths of its lines
// around the passage's limit, blank lines, lines far longer than the limit, a last line feed.
TEST(SearchPassages, CuttingASCIIAsCharacters) {
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  auto next = [&](size_t below) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return size_t(x >> 11) % below;
  };
  auto widened = [](std::string s) {
    std::string out;
    for (char c : s) out += c == 'x' ? std::string("é") : std::string(1, c);
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t lines = next(30);
    for (size_t i = 0; i < lines; ++i) {
      const size_t kind = next(10);
      const size_t length = kind == 0   ? 0
                            : kind == 1 ? 700 + next(300)
                            : kind == 2 ? 790 + next(20)
                            : kind == 3 && next(4) == 0 ? 2000 + next(3000)
                                                        : next(120);
      std::string line(length, 'x');
      if (length > 2 && next(3) == 0) line[next(length)] = ' ';
      if (next(8) == 0) line = " \t" + line + "\r";
      text += line;
      if (i + 1 < lines || next(2) == 0) text += '\n';
    }
    std::vector<std::tuple<int, int, std::string>> narrow, wide;
    for (const auto& p : cutPassages("f.txt", text)) narrow.emplace_back(p.line, p.end, widened(p.text));
    for (const auto& p : cutPassages("f.txt", widened(text))) wide.emplace_back(p.line, p.end, p.text);
    ASSERT_EQ(narrow, wide) << text;
  }
}

TEST(SearchPassages, Folders) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},        {" input/ ", "input"},   {"..\\..\\input", "input"}, {"/etc/passwd", "etc/passwd"},
      {"a/../../b", "b"}, {"./a//b/.", "a/b"}, {"..", "."},                {".notes", ".notes"},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(searchDir(dir), want) << dir;
}

}  // namespace
}  // namespace agent
