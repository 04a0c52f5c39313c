/*
 * Finds the model-path files of the ComfyUI installations and appends a section to each that
 * points at the bundle folder. registerComfy makes the folder absolute, asks comfyTargets for the
 * files and hands them one at a time to addComfyBlock, which backs up the old content before it
 * writes. The first failure ends the run, and files handled before it stay changed. The two folder
 * hooks are shared by the whole process, so replacing one affects later calls until it is put
 * back.
 */
#include "client/bundles/bundle_comfy.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "client/settings/datadir.h"

namespace client {
namespace {

// This is both the key that gets written and the text searched for to see whether a file is done.
// With a different value, files that carry the present one would receive a second section.
constexpr std::string_view kMark = "tembra_models:";

// stat follows links, so a link to a folder counts. An empty path or a failed lookup gives false,
// which lets callers pass on a hook's empty answer unchecked.
bool isFolder(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string inConfigDir(std::string_view name) {
  auto dir = userConfigDir();
  return dir ? base::fs::Join(*dir, name) : "";
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

// ComfyUI's configuration files are its own: they are written in place, as it expects them,
// with the user's mode kept when the file exists.
base::Result<void> writeInPlace(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  const bool wrote = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose may change errno, so the value left by fwrite is kept first. The result of fclose
  // counts too, since buffered bytes may be written out only there.
  const int e = errno;
  if (std::fclose(f) != 0 || !wrote) return base::Errorf("write {}: {}", path, base::ErrnoText(wrote ? errno : e));
  return base::Ok();
}

}  // namespace

std::function<std::string()>& comfyUserDir() {
  static std::function<std::string()> f = [] { return inConfigDir("ComfyUI"); };
  return f;
}

std::function<std::string()>& comfyDesktopDir() {
  static std::function<std::string()> f = [] { return inConfigDir("Comfy Desktop"); };
  return f;
}

std::string comfyBlock(const std::string& bundleDir) {
  std::string base = bundleDir;
  // A Windows path such as C:\Data becomes C:/Data before quoting, so its separators need no
  // escapes in the quoted string.
  for (char& c : base) c = c == '\\' ? '/' : c;
  std::string out = std::string(kMark) + "\n";
  out += fmt::format("    base_path: {}\n", base::Quote(base));
  // Two ComfyUI names can share one folder here: "unet" reads from diffusion_models and "clip"
  // from text_encoders.
  for (const auto& [comfy, ours] : {std::pair{"diffusion_models", "diffusion_models"},
                                    {"unet", "diffusion_models"},
                                    {"text_encoders", "text_encoders"},
                                    {"clip", "text_encoders"},
                                    {"vae", "vae"},
                                    {"loras", "loras"}}) {
    out += fmt::format("    {}: models/{}\n", comfy, ours);
  }
  return out;
}

std::vector<std::string> comfyTargets() {
  std::vector<std::string> out;
  // The folder is enough; its configuration file may be missing, and addComfyBlock then creates
  // it.
  if (const std::string user = comfyUserDir()(); isFolder(user)) {
    out.push_back(base::fs::Join(user, "extra_models_config.yaml"));
  }
  const std::string desktop = comfyDesktopDir()();
  if (!isFolder(desktop)) return out;
  auto bytes = base::fs::ReadFile(base::fs::Join(desktop, "installations.json"));
  if (!bytes) return out;
  const nlohmann::json list = base::json::ParseLoose(*bytes);
  // A damaged list costs the desktop installations but keeps the user folder's target already
  // found.
  if (!list.is_array()) return out;
  for (const nlohmann::json& e : list) {
    if (!e.is_object() || !e.contains("installPath") || !e["installPath"].is_string()) continue;
    const std::string at = e["installPath"].get<std::string>();
    if (at.empty()) continue;
    // The place of main.py tells where the configuration belongs. The nested "ComfyUI" folder is
    // tried first, and an entry with main.py in neither place is skipped.
    const std::string sub = base::fs::Join(at, "ComfyUI");
    if (base::fs::Exists(base::fs::Join(sub, "main.py"))) {
      out.push_back(base::fs::Join(sub, "extra_model_paths.yaml"));
    } else if (base::fs::Exists(base::fs::Join(at, "main.py"))) {
      out.push_back(base::fs::Join(at, "extra_model_paths.yaml"));
    }
  }
  return out;
}

base::Result<std::string> addComfyBlock(const std::string& file, const std::string& bundleDir) {
  std::string content;
  if (auto got = base::fs::ReadFile(file)) {
    content = std::move(*got);
  } else if (!got.error().is(base::fs::ErrNotExist)) {
    return got.error();
  }
  if (content.find(kMark) != std::string::npos) return "ComfyUI 已经认得这里的模型（" + file + "）";
  if (!content.empty()) {
    // The backup comes before the file itself is opened for writing, so a failed backup leaves the
    // file as it was.
    const std::string backup = file + ".bak-" + today() + "-tembra";
    if (auto r = writeInPlace(backup, content); !r) return r.error();
    ::chmod(backup.c_str(), 0644);
    // The section's key must start its own line, or it would join the last line of the old text.
    // The backup above keeps the original ending.
    if (!content.ends_with('\n')) content += '\n';
  }
  // This is asked before the write, which would create the file. A new file gets mode 0644, an old
  // one keeps its own.
  const bool existed = base::fs::Exists(file);
  if (auto r = writeInPlace(file, content + comfyBlock(bundleDir)); !r) return r.error();
  if (!existed) ::chmod(file.c_str(), 0644);
  return "已告诉 ComfyUI 模型在哪（" + file + "），重开 ComfyUI 后生效";
}

std::pair<std::string, std::optional<base::Error>> registerComfy(const std::string& bundleDirIn) {
  std::string bundleDir = bundleDirIn;
  std::error_code ec;
  // ComfyUI would resolve a relative path from somewhere else. If no absolute path can be made,
  // the text is used as given.
  if (auto abs = std::filesystem::absolute(bundleDirIn, ec); !ec) bundleDir = abs.lexically_normal().string();

  const std::vector<std::string> targets = comfyTargets();
  if (targets.empty()) {
    return {"没找到 ComfyUI。在 ComfyUI 的 extra_model_paths.yaml 里加上：\n" + comfyBlock(bundleDir), std::nullopt};
  }
  std::string msgs;
  for (const std::string& t : targets) {
    auto r = addComfyBlock(t, bundleDir);
    // The messages so far go back with the error, so the caller can tell which files were already
    // handled.
    if (!r) return {msgs, r.error()};
    msgs += (msgs.empty() ? "" : "\n") + *r;
  }
  return {msgs, std::nullopt};
}

}  // namespace client
