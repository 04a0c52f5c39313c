/*
 * Carries out the app subcommands on package folders. cliApp lower-cases the first argument, picks
 * the helper and passes its exit code on: 0 for success, 1 when the work failed, 2 for a wrong
 * command line or a refused id. init and validate work on the path given, while install, list and
 * rm act on the store's folder. validate and install decode the same tapp.json and apply the same
 * manifest check; install then reads the page through entryPage and hands both to
 * installTAppLocal, which does the writing.
 */
#include "client/cli/cli_app.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/fs_root.h"
#include "base/json.h"
#include "client/clibase/cli_text.h"
#include "client/models/local_model.h"
#include "client/settings/write_file.h"
#include "client/spaces/spaces.h"
#include "client/spaces/tapps.h"

namespace client {
namespace {

// stat follows links, so a link to a folder counts as one. A path that cannot be looked up gives
// false, and appValidate then reads it as a file and reports the read error.
bool appPathIsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last element of a path, as the package folder's name.
std::string appFolderName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, but a lone "/" is kept: "/x/My App/" gives "My App" and "//"
  // gives "/".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int appInit(const std::string& dir, std::ostream& out, std::ostream& err) {
  const agent::TAppManifest m = scaffoldManifest(scaffoldAppID(dir));
  // The folders come before the files that go into them; MkdirAll makes the package folder itself
  // on the way.
  for (const char* sub : {"ui", "brain"}) {
    if (auto made = base::fs::MkdirAll(base::fs::Join(dir, sub), 0755); !made) {
      err << made.error().message() << "\n";
      return 1;
    }
  }
  if (auto w = writeFileAtomic(base::fs::Join(dir, "tapp.json"), base::json::Indented(m.ToJSON(), "  ") + "\n", 0644);
      !w) {
    err << w.error().message() << "\n";
    return 1;
  }
  (void)writeFileAtomic(base::fs::Join(dir, "ui/index.html"), defaultSpaceHTML("default", m.Name.Zh), 0644);
  (void)writeFileAtomic(base::fs::Join(dir, "brain/system.md"),
                        "# " + m.Name.En + "\n\nDescribe what this Tembra AI OS app does.\n", 0644);
  out << fmt::format("已创建 .tapp 应用脚手架：{0}\n下一步：\n  tembra app validate {0}\n  tembra app install {0}\n", dir);
  return 0;
}

// Takes the package folder or the manifest file itself. Reading, decoding and checking stop at the
// first failure, each with its own message. The page and the prompt are not opened, so a package
// whose page is missing can still pass.
int appValidate(const std::string& path, std::ostream& out, std::ostream& err) {
  auto text = base::fs::ReadFile(appPathIsFolder(path) ? base::fs::Join(path, "tapp.json") : path);
  if (!text) {
    err << "读取失败： " << text.error().message() << "\n";
    return 1;
  }
  agent::TAppManifest m;
  if (auto ok = base::json::Decode(*text, m); !ok) {
    err << "JSON 格式错误： " << ok.error().message() << "\n";
    return 1;
  }
  if (auto ok = agent::ValidateTAppManifest(m); !ok) {
    err << "校验未通过： " << ok.error().message() << "\n";
    return 1;
  }
  out << fmt::format("校验通过：{} v{} ({})\n", m.ID, m.Version, m.Name.Zh);
  for (const std::string& line : agent::SummarizePermissions(m)) out << "  · " << line << "\n";
  return 0;
}

// The package's page, read through a handle on the package folder so that an entry that
// leads outside it, by a link or otherwise, is refused; a page that cannot be read is
// empty, and the app then gets the default page. One byte past the limit is enough for the
// app manager to refuse the page.
base::Result<std::string> entryPage(const std::string& dir, const std::string& entry) {
  auto root = base::fs::Root::Open(dir);
  if (!root) return std::string();
  auto f = root->OpenFile(entry, O_RDONLY);
  if (!f) {
    // Where links cannot be checked on the way they are not followed at all; one that is
    // not followed is refused like one that leads out.
    auto st = root->Lstat(entry);
    // Lstat looks at the link itself, so a link without a target is refused here too instead of
    // getting the default page. A plain missing file is neither case and falls through to the
    // empty page.
    if (f.error().is(base::fs::ErrEscapes) || (st && S_ISLNK(st->st_mode))) {
      return base::Error("invalid face.entry path");
    }
    return std::string();
  }
  std::string page(kTAppPageLimit + 1, '\0');
  auto n = f->ReadFull(page.data(), page.size());
  if (!n) return std::string();
  // A page shorter than the buffer leaves zero bytes after its end; cutting to the count read
  // keeps them out of the installed page.
  page.resize(*n);
  return page;
}

// Unlike validate, this wants the folder and not the manifest file. The steps before
// installTAppLocal just read, so a failure in them leaves the data folder as it was.
int appInstall(Store& store, const std::string& dir, std::ostream& out, std::ostream& err) {
  auto text = base::fs::ReadFile(base::fs::Join(dir, "tapp.json"));
  if (!text) {
    err << "找不到 tapp.json： " << text.error().message() << "\n";
    return 1;
  }
  agent::TAppManifest m;
  if (auto ok = base::json::Decode(*text, m); !ok) {
    err << "解析 tapp.json 失败： " << ok.error().message() << "\n";
    return 1;
  }
  // The manifest is checked before its entry is read, so the entry is a relative path.
  if (auto ok = agent::ValidateTAppManifest(m); !ok) {
    err << "安装失败： " << ok.error().message() << "\n";
    return 1;
  }
  auto page = entryPage(dir, m.Face.Entry);
  if (!page) {
    err << "安装失败： " << page.error().message() << "\n";
    return 1;
  }
  auto installed = installTAppLocal(store.Dir(), *page, m);
  if (!installed) {
    err << "安装失败： " << installed.error().message() << "\n";
    return 1;
  }
  out << fmt::format("已安装 Tembra App：{} v{}（{}）\n", m.ID, m.Version, m.Name.Zh);
  return 0;
}

int appList(Store& store, std::ostream& out) {
  for (const InstalledTApp& a : listInstalledTApps(store.Dir())) {
    // "user" is padded to the 7 letters of "builtin" so that the names after the bracket line up.
    out << fmt::format("{} v{} [{}] {} — {}\n", padRight(a.Manifest.ID, 24), padRight(a.Manifest.Version, 8),
                       padRight(a.Builtin ? "builtin" : "user", 7), a.Manifest.Name.Zh, a.Manifest.Summary.Zh);
  }
  return 0;
}

// The id becomes a path element below "apps", so it has to pass the check before RemoveAll:
// "../data" would otherwise lead out of that folder.
int appRemove(Store& store, const std::string& id, std::ostream& out, std::ostream& err) {
  // An app's folder is named like a space's, by the same rule.
  if (auto ok = checkSpaceID(id); !ok) {
    err << "无效 id：" << ok.error().message() << "\n";
    return 2;
  }
  (void)base::fs::RemoveAll(base::fs::Join(base::fs::Join(store.Dir(), "apps"), id));
  out << fmt::format("已卸载 Tembra App：{}\n", id);
  return 0;
}

}  // namespace

std::string scaffoldAppID(std::string_view folder) {
  std::string id = appFolderName(folder);
  for (char& c : id) {
    if (c == '_' || c == ' ') c = '-';
  }
  id = lowerASCII(id);
  // The length is taken in bytes after the changes above: "ab" falls back to the fixed id, "abc"
  // stays.
  return id.size() < 3 ? "my-tembra-app" : id;
}

agent::TAppManifest scaffoldManifest(std::string_view id) {
  agent::TAppManifest m;
  m.Schema = std::string(agent::kTAppSchema);
  m.ID = std::string(id);
  m.Version = "0.1.0";
  m.Publisher = "local-dev";
  m.Name = {"我的Tembra应用", "My Tembra App"};
  m.Summary = {"基于 Tembra 分布式 AI OS 的跨端活应用", "Cross-device living app on Tembra Distributed AI OS"};
  m.Category = "general";
  // Must name the page that appInit writes, or install finds no page there and the app gets the
  // default one.
  m.Face.Entry = "ui/index.html";
  m.Face.Sandbox = "allow-scripts";
  m.Face.AllowUserRemix = true;
  m.Brain.Mode = "bot";
  m.Brain.ModelTier = "fast";
  m.Brain.PromptFile = "brain/system.md";
  m.Body.VMRuntime = "python3";
  m.Body.BrowserPolicy = "none";
  m.Permissions.MaxCreditsPerRun = 1;
  m.Permissions.MaxCreditsPerDay = 5;
  m.Commerce.Pricing = "free";
  m.Commerce.CreatorBPS = 8000;
  m.Commerce.AutoRefundOnError = true;
  return m;
}

int cliApp(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kAppUsage << "\n";
    return 2;
  }
  // The subcommand is folded to lower case, so "RM" works; the operand keeps its case because it
  // is mostly a path.
  const std::string sub = lowerASCII(args[0]);
  const bool hasOperand = args.size() > 1;
  const std::string operand = hasOperand ? args[1] : "";
  // Returns the exit code so that a missing operand fits in the same conditional expression as the
  // call it replaces.
  auto needs = [&](std::string_view usage) {
    err << usage << "\n";
    return 2;
  };
  if (sub == "init") return hasOperand ? appInit(operand, out, err) : needs("用法：tembra app init <目录>");
  if (sub == "validate") {
    return hasOperand ? appValidate(operand, out, err) : needs("用法：tembra app validate <目录或tapp.json>");
  }
  if (sub == "install") return hasOperand ? appInstall(store, operand, out, err) : needs("用法：tembra app install <目录>");
  if (sub == "list") return appList(store, out);
  if (sub == "rm") return hasOperand ? appRemove(store, operand, out, err) : needs("用法：tembra app rm <id>");
  err << fmt::format("未知子命令：{}\n", sub);
  return 2;
}

}  // namespace client
