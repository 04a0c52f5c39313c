/*
 * Runs the registration against made-up ComfyUI folders inside a temporary folder and compares
 * messages, files and backups byte for byte. The fixture points the two global folder hooks at
 * that folder and puts them back afterwards, so no real installation is touched. Each test first
 * creates the folders it needs, since their presence is what makes an installation count. The
 * cases go from no installation, through finding targets and appending, to a failure halfway.
 */
#include "client/bundles/bundle_comfy.h"

#include <ctime>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// The exact section for "/data/comfy-models". The same text is expected in the message to paste by
// hand and in the written files.
const char* kSection =
    "tembra_models:\n"
    "    base_path: \"/data/comfy-models\"\n"
    "    diffusion_models: models/diffusion_models\n"
    "    unet: models/diffusion_models\n"
    "    text_encoders: models/text_encoders\n"
    "    clip: models/text_encoders\n"
    "    vae: models/vae\n"
    "    loras: models/loras\n";

// Gives the date part of a backup's name from the local clock, in the form that addComfyBlock
// uses.
std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &t);
  return buf;
}

// The user folder and the desktop folder inside a temporary folder; each exists only once
// a test makes it.
class Comfy : public ::testing::Test {
 protected:
  Comfy() {
    savedUser = comfyUserDir();
    savedDesktop = comfyDesktopDir();
    // The lambdas hold this fixture's address and ask for the path at each call, so they must not
    // stay in the hooks once the fixture is gone.
    comfyUserDir() = [this] { return t.Path("config/ComfyUI"); };
    comfyDesktopDir() = [this] { return t.Path("config/Comfy Desktop"); };
  }
  // This body runs before the members are destroyed, so the hooks stop referring to `t` while it
  // still exists.
  ~Comfy() override {
    comfyUserDir() = savedUser;
    comfyDesktopDir() = savedDesktop;
  }
  // Parent folders are made first, so a test can name a deep path directly. A failed ASSERT leaves
  // just this helper, and googletest allows one only in a function returning void.
  void file(const std::string& rel, const std::string& bytes) {
    const std::string p = t.Path(rel);
    ASSERT_TRUE(base::fs::MkdirAll(p.substr(0, p.rfind('/'))));
    ASSERT_TRUE(base::fs::WriteAtomic(p, bytes, 0644));
  }
  // Two desktop installations: the first has main.py at its top, the second in "ComfyUI".
  void desktops() {
    file("one/main.py", "");
    file("two/ComfyUI/main.py", "");
    file("three/nothing.txt", "");
    // Five entries, of which two are usable: one has an empty path, one lacks "installPath", and
    // "three" has no main.py. Their order in the list is also the order expected of the targets.
    file("config/Comfy Desktop/installations.json",
         R"([{"installPath":")" + t.Path("one") + R"("},{"installPath":""},{"other":1},)" +
             R"({"installPath":")" + t.Path("three") + R"("},{"installPath":")" + t.Path("two") + R"("}])");
  }

  base::fs::TempDir t;
  std::function<std::string()> savedUser, savedDesktop;
};

TEST_F(Comfy, WithoutAnInstallationTheSectionIsShown) {
  // Neither folder exists yet, so there is no target. That is an answer with instructions and not
  // an error.
  auto [msg, err] = registerComfy("/data/comfy-models");
  EXPECT_FALSE(err);
  EXPECT_EQ(msg, std::string("没找到 ComfyUI。在 ComfyUI 的 extra_model_paths.yaml 里加上：\n") + kSection);
  // The backslashes turn into slashes before quoting, so the inner double quotes are what remains
  // to be escaped.
  const std::string quoted = comfyBlock("C:\\Data\\comfy \"models\"");
  EXPECT_NE(quoted.find("\n    base_path: \"C:/Data/comfy \\\"models\\\"\"\n"), std::string::npos) << quoted;
}

TEST_F(Comfy, TargetsUserFolderFirstThenEachDesktopInstallation) {
  EXPECT_TRUE(comfyTargets().empty());
  desktops();
  EXPECT_EQ(comfyTargets(),
            (std::vector<std::string>{t.Path("one/extra_model_paths.yaml"), t.Path("two/ComfyUI/extra_model_paths.yaml")}));
  // An empty folder suffices to add the user target, and it goes ahead of the desktop ones.
  ASSERT_TRUE(base::fs::MkdirAll(t.Path("config/ComfyUI")));
  EXPECT_EQ(comfyTargets(), (std::vector<std::string>{t.Path("config/ComfyUI/extra_models_config.yaml"),
                                                      t.Path("one/extra_model_paths.yaml"),
                                                      t.Path("two/ComfyUI/extra_model_paths.yaml")}));
  // The broken list removes both desktop targets but must not hide the user folder's.
  file("config/Comfy Desktop/installations.json", "not json");
  EXPECT_EQ(comfyTargets(), std::vector<std::string>{t.Path("config/ComfyUI/extra_models_config.yaml")});
}

TEST_F(Comfy, AppendsOnceWithABackupOfWhatWasThere) {
  desktops();
  ASSERT_TRUE(base::fs::MkdirAll(t.Path("config/ComfyUI")));  // its file does not exist yet
  // The missing newline checks that the section still starts on a line of its own.
  file("one/extra_model_paths.yaml", "comfyui:\n    base_path: /x");  // no newline at the end

  auto [msg, err] = registerComfy("/data/comfy-models");
  ASSERT_FALSE(err) << err->message();
  const std::string user = t.Path("config/ComfyUI/extra_models_config.yaml");
  const std::string one = t.Path("one/extra_model_paths.yaml");
  const std::string two = t.Path("two/ComfyUI/extra_model_paths.yaml");
  EXPECT_EQ(msg, "已告诉 ComfyUI 模型在哪（" + user + "），重开 ComfyUI 后生效\n已告诉 ComfyUI 模型在哪（" + one +
                     "），重开 ComfyUI 后生效\n已告诉 ComfyUI 模型在哪（" + two + "），重开 ComfyUI 后生效");
  // A file that did not exist holds the section and nothing else, and leaves no backup behind.
  EXPECT_EQ(*base::fs::ReadFile(user), kSection);
  EXPECT_FALSE(base::fs::Exists(user + ".bak-" + localDate() + "-tembra")) << "nothing to back up";
  EXPECT_EQ(*base::fs::ReadFile(one), std::string("comfyui:\n    base_path: /x\n") + kSection);
  // The backup lacks the newline that was added to the file, so it is the original content and not
  // the prepared one.
  EXPECT_EQ(*base::fs::ReadFile(one + ".bak-" + localDate() + "-tembra"), "comfyui:\n    base_path: /x");

  // Each file now has the mark, so the second run reports success without writing.
  auto [again, err2] = registerComfy("/data/comfy-models");
  ASSERT_FALSE(err2);
  EXPECT_EQ(again, "ComfyUI 已经认得这里的模型（" + user + "）\nComfyUI 已经认得这里的模型（" + one +
                       "）\nComfyUI 已经认得这里的模型（" + two + "）");
  EXPECT_EQ(*base::fs::ReadFile(one), std::string("comfyui:\n    base_path: /x\n") + kSection);
  // Had the second run made a backup, it would hold the section as well, since the name is the
  // same on the same day.
  EXPECT_EQ(*base::fs::ReadFile(one + ".bak-" + localDate() + "-tembra"), "comfyui:\n    base_path: /x");

  // The mark anywhere, even in a comment, leaves a file alone.
  file("marked.yaml", "# tembra_models: was here\n");
  auto marked = addComfyBlock(t.Path("marked.yaml"), "/elsewhere");
  // Finding the mark is a success, even though the folder passed differs and the section itself is
  // absent.
  ASSERT_TRUE(marked);
  EXPECT_EQ(*base::fs::ReadFile(t.Path("marked.yaml")), "# tembra_models: was here\n");
  EXPECT_FALSE(base::fs::Exists(t.Path("marked.yaml.bak-" + localDate() + "-tembra")));
}

TEST_F(Comfy, AFailureStopsBeforeTheNextFile) {
  desktops();
  ASSERT_TRUE(base::fs::MkdirAll(t.Path("config/ComfyUI")));
  file("one/extra_model_paths.yaml", "kept: yes\n");
  file("two/ComfyUI/extra_model_paths.yaml", "third: yes\n");
  // The second file's backup cannot be written: a folder has its name.
  ASSERT_TRUE(base::fs::MkdirAll(t.Path("one/extra_model_paths.yaml.bak-" + localDate() + "-tembra")));

  auto [msg, err] = registerComfy("/data/comfy-models");
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("extra_model_paths.yaml.bak-"), std::string::npos) << err->message();
  // The message covers the first file alone, which stays changed. The second keeps its content
  // because its backup failed first, and the third is never reached.
  EXPECT_EQ(msg, "已告诉 ComfyUI 模型在哪（" + t.Path("config/ComfyUI/extra_models_config.yaml") + "），重开 ComfyUI 后生效");
  EXPECT_EQ(*base::fs::ReadFile(t.Path("one/extra_model_paths.yaml")), "kept: yes\n");
  EXPECT_EQ(*base::fs::ReadFile(t.Path("two/ComfyUI/extra_model_paths.yaml")), "third: yes\n");

  file("unreadable/x.yaml/inner", "");  // a folder where the file should be
  // The path exists but is no regular file, so the call must fail and not treat it as a new
  // configuration.
  auto r = addComfyBlock(t.Path("unreadable/x.yaml"), "/d");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace client
