/*
 * Checks the readiness, launch and refusal paths of the speech kit against real files in a
 * temporary folder. The tests share a fixture that edits process-wide state, the runtime table and
 * the shipped-helper lookup, and puts both back. The folder cases build the layout up in steps and
 * ask the same functions again, so the order of writes and checks matters. The Install calls are
 * expected to be refused, so no test starts a background download.
 */
#include "client/speech/speech_kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// Pinned on the runtime row by the fixture, so a runtime that is still absent cannot itself cause
// a refusal in the digest test.
constexpr std::string_view kRuntimeDigest = "abcdef123456aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A changed number shows that a file was replaced through a rename. A failed stat gives 0, so two
// missing files would compare equal; prove that the file exists first.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A data folder laid out by hand the way the installer leaves it, with the tables and the
// shipped helper lookup replaced for the test and put back after it.
class SpeechFolders : public ::testing::Test {
 protected:
  // The initialisers copy the table and the lookup before the body changes either, so the saved
  // values are the untouched ones.
  SpeechFolders() : saved(speechRuntimes()), savedShipped(shippedHelper) {
    for (auto& [key, a] : speechRuntimes()) {
      if (key == kSpeechPlatform) a.SHA256 = std::string(kRuntimeDigest);
    }
    shippedHelper = [this](const std::string& helper) {
      const std::string path = tmp.Path("ship/" + helper);
      return regular(path) ? path : std::string();
    };
    write("ship/duvra-asr", "helper v1");
  }
  ~SpeechFolders() override {
    speechRuntimes() = saved;
    shippedHelper = savedShipped;
  }

  // For "ship/duvra-asr" the text before the last slash ends in "ship", and that folder is made
  // first. A failed ASSERT leaves this function only; the calling test goes on.
  void write(const std::string& rel, const std::string& bytes) {
    const std::string path = tmp.Path(rel);
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    ASSERT_TRUE(base::fs::WriteAtomic(path, bytes, 0644));
  }
  const std::string library = base::fs::ReadFile(SPEECH_STANDIN_LIB).value_or("");
  // A runtime placed by hand, as the missing-kit text says: no marker, only the files.
  void installRuntime() {
    // Folder a holds no library, so the search must pass over it. b/lib sorts before c although it
    // lies one level deeper, so picking it proves order by path, not by depth.
    write("data/speech/runtime/a/notes.txt", "");
    write("data/speech/runtime/b/lib/libsherpa-onnx-c-api.so", library);
    write("data/speech/runtime/c/libsherpa-onnx-c-api.so", library);
  }
  void installModel() { write("data/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/encoder.int8.onnx", "m"); }

  base::fs::TempDir tmp;
  const std::string data = tmp.Path("data");
  const speechKind& asr = *findSpeechKind("asr");
  std::vector<std::pair<std::string, asset>> saved;
  std::function<std::string(const std::string&)> savedShipped;
};

TEST_F(SpeechFolders, ReadinessNeedsALibraryThatLoadsTheCheckFileAndAHelper) {
  const std::string missing = speechFiles(data, asr).error().message();
  EXPECT_TRUE(missing.starts_with("本机还没有装语音运行库（libsherpa-onnx-c-api.so，放在 " + data + "/speech/runtime）和语音识别模型"))
      << missing;
  // Installing the runtime next overwrites this very file, so b/lib goes from refused to chosen on
  // its content.
  write("data/speech/runtime/b/lib/libsherpa-onnx-c-api.so", "not a library");
  EXPECT_EQ(speechLibDir(data), "") << "a file that does not load";
  installRuntime();
  EXPECT_EQ(speechLibDir(data), data + "/speech/runtime/b/lib") << "the first in lexical order";

  write("data/speech/asr/.unpacked-000000000000", "");
  write("data/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25/tokens.txt", "t");
  EXPECT_EQ(speechModelDir(data, asr), "") << "the marker alone is not enough";
  EXPECT_FALSE(speechReady(data, asr));
  installModel();
  EXPECT_EQ(speechModelDir(data, asr), data + "/speech/asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
  EXPECT_TRUE(speechReady(data, asr));
  EXPECT_FALSE(base::fs::Exists(data + "/speech/runtime/b/lib/duvra-asr")) << "readiness copies nothing";
}

TEST_F(SpeechFolders, TheShippedHelperIsPlacedOnlyWhenItChanged) {
  installRuntime();
  installModel();
  const std::string placed = data + "/speech/runtime/b/lib/duvra-asr";
  auto files = speechFiles(data, asr);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->first, placed);
  EXPECT_EQ(*base::fs::ReadFile(placed), "helper v1");
  struct stat st {};
  ASSERT_EQ(::stat(placed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const ino_t first = inode(placed);
  ASSERT_TRUE(speechFiles(data, asr));
  EXPECT_EQ(inode(placed), first) << "identical bytes are not rewritten";
  write("ship/duvra-asr", "helper v2");
  ASSERT_TRUE(speechFiles(data, asr));
  EXPECT_EQ(*base::fs::ReadFile(placed), "helper v2");
  EXPECT_FALSE(base::fs::Exists(placed + ".new"));

  // A core without the helper beside it still launches the copy placed earlier.
  ASSERT_TRUE(base::fs::Remove(tmp.Path("ship/duvra-asr")));
  EXPECT_TRUE(speechReady(data, asr));
  ASSERT_TRUE(speechFiles(data, asr));
  // With the shipped and the placed copy both gone, no program is left to launch.
  ASSERT_TRUE(base::fs::Remove(placed));
  EXPECT_FALSE(speechReady(data, asr));
  EXPECT_EQ(speechFiles(data, asr).error().message(), "这个版本没有带 duvra-asr");
}

// The library the build made, beside the shipped helpers, serves without any install; a
// runtime in the data folder still comes first.
TEST_F(SpeechFolders, TheShippedRuntimeNeedsNoDownload) {
  EXPECT_EQ(speechLibDir(data), "");
  write("ship/libsherpa-onnx-c-api.so", library);
  EXPECT_EQ(speechLibDir(data), tmp.Path("ship"));
  installModel();
  EXPECT_TRUE(speechReady(data, asr));
  auto files = speechFiles(data, asr);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->first, tmp.Path("ship/duvra-asr")) << "launched where it ships";
  // The library's folder is the helper's own folder here, so source and destination are one file;
  // reading it back shows that placing did not damage it.
  EXPECT_EQ(*base::fs::ReadFile(files->first), "helper v1");
  installRuntime();
  EXPECT_EQ(speechLibDir(data), data + "/speech/runtime/b/lib");
}

// The pages tell before an install starts that it would be refused for a missing digest.
TEST_F(SpeechFolders, AnInstallThatCannotBeCheckedIsToldBeforeItStarts) {
  EXPECT_EQ(speechRefusal(data, asr), "") << "the default tables come from releases that declare digests";
  // The fixture does not put this table back, so the test restores it from its own copy; otherwise
  // the edit would reach later tests in the process.
  std::vector<speechKind> kinds = speechKinds();
  speechKinds()[0].Model.URL = "https://files.example/asr.tar.bz2";
  const speechKind& plain = *findSpeechKind("asr");
  EXPECT_EQ(speechRefusal(data, plain),
            "没法装到本机：asr.tar.bz2：这个版本没有记下它的 sha256，files.example也没有给出，没法校验，不下载。"
            "可以照 README 的“Speech kit”一节把文件放好");
  installModel();
  EXPECT_EQ(speechRefusal(data, plain), "") << "the model is there: nothing to fetch";
  speechKinds() = kinds;
}

TEST_F(SpeechFolders, RegularMeansAPlainFile) {
  write("f", "x");
  ASSERT_EQ(::symlink(tmp.Path("f").c_str(), tmp.Path("link").c_str()), 0);
  EXPECT_TRUE(regular(tmp.Path("f")));
  // The link points at a plain file, so a check that followed links would say yes.
  EXPECT_FALSE(regular(tmp.Path("link")));
  EXPECT_FALSE(regular(tmp.path()));
  EXPECT_FALSE(regular(tmp.Path("missing")));
  EXPECT_FALSE(regular("/dev/null"));
}

TEST_F(SpeechFolders, InstallRefusesBeforeStartingAnything) {
  auto speech = std::make_shared<LocalSpeech>(data);
  EXPECT_EQ(speech->Install("ASR").error().message(), "unknown speech feature \"ASR\"");
  // The fixture ships only duvra-asr, so tts fails on its helper, while asr passes that step and
  // fails once its platform row is gone.
  EXPECT_EQ(speech->Install("tts").error().message(), "这个版本没有带 duvra-tts") << "not shipped, never placed";
  auto platforms = speechRuntimes();
  std::erase_if(speechRuntimes(), [](const auto& row) { return row.first == kSpeechPlatform; });
  EXPECT_EQ(speech->Install("asr").error().message(), "这台电脑的系统还不支持本机语音");
  speechRuntimes() = platforms;
  EXPECT_EQ(speech->Status(), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace client
