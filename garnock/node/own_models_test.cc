/*
 * Tests the loading of own models against real files in a temporary folder, and the rewriting of
 * assignments against a small map. The fixture creates the model files, writes a JSON list beside
 * them and loads it. Because loading stops at the first fault, the expected message of a failing
 * list also shows which check fired.
 */
#include "garnock/node/own_models.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace garnock {
namespace {

const std::string kHash(64, 'a');

// Model files for the entries to point at. A failed setup aborts, because gtest's ASSERT macros
// return from the function and so cannot be used in a constructor.
struct ownFolder {
  base::fs::TempDir dir;
  ownFolder() {
    for (const char* f : {"m.gguf", "n.gguf", "M.GGUF", "m.bin", "empty.gguf"}) {
      // "GGUF...." is 8 bytes, the Size a later test expects; empty.gguf gets 0 bytes to meet the
      // size check.
      if (!base::fs::WriteAtomic(dir.Path(f), std::string_view(f).starts_with("empty") ? "" : "GGUF....", 0644)) {
        abort();
      }
    }
    // These reach the checks a plain file would not: a second m.gguf in another folder, a
    // directory with the right extension, and a link to a regular file.
    if (!base::fs::MkdirAll(dir.Path("other")) || !base::fs::WriteAtomic(dir.Path("other/m.gguf"), "GGUF", 0644) ||
        !base::fs::MkdirAll(dir.Path("folder.gguf")) || ::symlink(dir.Path("m.gguf").c_str(), dir.Path("link.gguf").c_str()) != 0) {
      abort();
    }
  }
  // A valid entry with just the three fields a list needs; the tests add or replace others.
  nlohmann::json entry(const std::string& name, const std::string& file) const {
    return {{"name", name}, {"path", dir.Path(file)}, {"sha256", kHash}};
  }
  // Writes the list as the -own-models file and loads it.
  base::Result<ownModelSet> load(const nlohmann::json& list) const {
    // The same file is overwritten on each call, so the path in error messages stays the same from
    // case to case.
    const std::string path = dir.Path("own-models.json");
    if (!base::fs::WriteAtomic(path, list.dump())) abort();
    return loadOwnModels(path);
  }
};

TEST(OwnModelsFile, LoadsCheckedEntriesOrFailsOnTheFirstBadOne) {
  ownFolder f;
  const std::string file = f.dir.Path("own-models.json");
  // Changes one field of an otherwise valid entry, so a failure can be put down to that field.
  auto with = [&](const std::string& key, nlohmann::json v) {
    auto e = f.entry("m", "m.gguf");
    e[key] = std::move(v);
    return nlohmann::json::array({e});
  };
  auto named = [&](const std::string& name) { return nlohmann::json::array({f.entry(name, "m.gguf")}); };
  // Gives each entry its own name and file, m0 with x0.gguf and so on, so that neither duplicate
  // check fires before the count is tested.
  auto many = [&](int n) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < n; i++) {
      list.push_back(f.entry("m" + std::to_string(i), "x" + std::to_string(i) + ".gguf"));
    }
    return list;
  };
  struct tc {
    const char* name;
    nlohmann::json list;
    std::string err;  // empty: loads
  };
  // Limits are tried on both sides, such as ctx 1048576 and 1048577. The non-hex hash is 63 digits
  // plus "g", so its length is right and the bad digit alone fails it. The two-folder case uses
  // different names, since a repeated name would be reported before the shared file name.
  const tc cases[] = {
      {"32 entries", many(32), ""},
      {"33 entries", many(33), file + ": at most 32 models"},
      {"upper-case hash", with("sha256", std::string(64, 'A')), ""},
      {"63 digits", with("sha256", std::string(63, 'a')), "model m: sha256 must be 64 lowercase hex digits"},
      {"65 digits", with("sha256", std::string(65, 'a')), "model m: sha256 must be 64 lowercase hex digits"},
      {"non-hex", with("sha256", std::string(63, 'a') + "g"), "model m: sha256 must be 64 lowercase hex digits"},
      {"upper-case extension", nlohmann::json::array({f.entry("m", "M.GGUF")}), ""},
      {"other extension", nlohmann::json::array({f.entry("m", "m.bin")}), "model m: only .gguf files for now"},
      {"same file name in two folders", nlohmann::json::array({f.entry("m", "m.gguf"), f.entry("n", "other/m.gguf")}),
       "two models share the file name m.gguf"},
      {"name twice", nlohmann::json::array({f.entry("m", "m.gguf"), f.entry("m", "n.gguf")}), "model m listed twice"},
      {"folder", nlohmann::json::array({f.entry("m", "folder.gguf")}), "model m: not a regular file"},
      {"symbolic link to a file", nlohmann::json::array({f.entry("m", "link.gguf")}), ""},
      {"missing file", nlohmann::json::array({f.entry("m", "gone.gguf")}),
       "model m: stat " + f.dir.Path("gone.gguf") + ": no such file or directory"},
      {"relative path", with("path", "m.gguf"), "model m: path must be absolute"},
      {"empty file", nlohmann::json::array({f.entry("m", "empty.gguf")}), "model m: size missing"},
      {"ctx at the limit", with("ctx", 1048576), ""},
      {"ctx above", with("ctx", 1048577), "model m: ctx out of range"},
      {"negative ctx", with("ctx", -1), "model m: ctx out of range"},
      {"discount 0", with("discount", 0), ""},
      {"discount 1", with("discount", 1), ""},
      {"discount above 1", with("discount", 1.01), "model m: discount must be between 0 and 1"},
      {"negative discount", with("discount", -0.5), "model m: discount must be between 0 and 1"},
      {"upper-case name", named("Bad"), R"(model name "Bad": use 1–64 lowercase letters, digits and . _ : -)"},
      {"leading dot", named(".x"), R"(model name ".x": use 1–64 lowercase letters, digits and . _ : -)"},
      {"leading dash", named("-x"), R"(model name "-x": use 1–64 lowercase letters, digits and . _ : -)"},
      {"65 characters", named(std::string(65, 'a')),
       "model name \"" + std::string(65, 'a') + "\": use 1–64 lowercase letters, digits and . _ : -"},
      {"64 characters", named(std::string(64, 'a')), ""},
      {"every allowed character", named("a1.b_c:d-e"), ""},
  };
  // Files for the 32-entry case, one byte each so that the size check passes. The 33-entry list
  // also names x32.gguf, which is not created, yet it fails on the count because that comes before
  // any stat.
  for (int i = 0; i < 32; i++) ASSERT_TRUE(base::fs::WriteAtomic(f.dir.Path("x" + std::to_string(i) + ".gguf"), "G"));
  for (const tc& c : cases) {
    auto got = f.load(c.list);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, as the next line reads the loaded value; gtest evaluates the
      // streamed error on failure alone.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->list.size(), c.list.size()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(OwnModelsFile, ReportsWhatTheFileSystemSays) {
  ownFolder f;
  auto e = f.entry("m", "M.GGUF");
  e["sha256"] = std::string(64, 'B');
  e["ctx"] = 4096;
  e["shared"] = true;
  e["discount"] = 0.5;
  auto got = f.load(nlohmann::json::array({e, f.entry("n", "n.gguf")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->list.size(), 2u);
  // The hash given as "B" comes back as "b", while the file name keeps its capitals. Size is not
  // in the JSON and comes from stat.
  EXPECT_EQ(got->list[0], (OwnModel{.Name = "m", .File = "M.GGUF", .SHA256 = std::string(64, 'b'), .Size = 8,
                                    .Ctx = 4096, .Shared = true, .Discount = 0.5}));
  EXPECT_EQ(got->list[1].Name, "n");
  EXPECT_EQ(got->files, (std::map<std::string, std::string>{{"M.GGUF", f.dir.Path("M.GGUF")},
                                                            {"n.gguf", f.dir.Path("n.gguf")}}));

  // An empty path means no own models, which is a success and not an error.
  auto none = loadOwnModels("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->list.empty());
  EXPECT_TRUE(none->files.empty());
  // An object where a list is expected fails in the decoder. Just the path prefix is compared,
  // since the rest of the text is the decoder's own.
  auto notList = f.load(nlohmann::json::object({{"name", "m"}}));
  ASSERT_FALSE(notList);
  EXPECT_TRUE(notList.error().message().starts_with(f.dir.Path("own-models.json") + ": ")) << notList.error().message();
  // A read error is passed on as it came, so callers can still test its kind.
  auto unread = loadOwnModels(f.dir.Path("nothing.json"));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is(base::fs::ErrNotExist)) << unread.error().message();
}

TEST(OwnModelsFile, LocalizeOwnPointsAtTheLocalFile) {
  const std::map<std::string, std::string> files = {{"m.gguf", "/models/m.gguf"}};
  // Mixes both separators on purpose: the lookup must treat the backslash as a slash and find
  // "m.gguf". The addresses are filled in so that clearing them can be seen.
  Assignment a{.Model = "m", .File = "a\\b/m.gguf", .URL = "https://x/m.gguf", .Mirrors = {"https://y/m.gguf"},
               .Own = true};
  ASSERT_TRUE(localizeOwn(a, files));
  EXPECT_EQ(a.File, "/models/m.gguf");
  EXPECT_TRUE(a.URL.empty());
  EXPECT_TRUE(a.Mirrors.empty());

  Assignment unknown{.Model = "q", .File = "q.gguf", .Own = true};
  // With an empty map the lookup finds nothing, and the message names the model, not the file.
  auto err = localizeOwn(unknown, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "assigned an own model this node did not report: q");

  // Its file name is a key of the map too, so the Own flag is all that keeps this assignment from
  // being rewritten.
  Assignment catalogued{.Model = "m", .File = "m.gguf", .URL = "https://x/m.gguf"};
  const Assignment before = catalogued;
  ASSERT_TRUE(localizeOwn(catalogued, files));
  EXPECT_EQ(catalogued, before);
}

}  // namespace
}  // namespace garnock
