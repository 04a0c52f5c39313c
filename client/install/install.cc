/*
 * Puts engine builds and the reference model in place under the data folder. ensureEngine,
 * ensureRuntime and ensureDescribed pick a target folder and get the archive list from
 * runtimeBuild, then hand both to installBuildAs. That function unpacks into a staging folder
 * beside the target and renames it into place under a lock, and a marker file named after the
 * version tells later calls that the work is done. shareDownloadRefusal walks the same choices
 * beforehand without downloading, so its paths and marker names must stay in step with the
 * installing functions.
 */
#include "client/install/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strconv.h"
#include "client/fetch/declared.h"
#include "client/gpu/gpu.h"
#include "client/install/unpack.h"
#include "client/settings/self_path.h"
#include "client/settings/write_file.h"
#include "client/system/filelock.h"

namespace client {
namespace {

// Goes into the progress texts, as in "下载 GPU 引擎（1/2）" for the first of two archives. It is passed
// for every class, cpu included.
constexpr std::string_view kEngineLabel = "GPU 引擎";

// The folder is not always the runtime's name: "llamacpp" lives in "llama", a name that
// ensureEngine, shippedEngineDir and shareDownloadRefusal also spell out. An empty result means an
// unknown runtime.
std::string runtimeFolder(std::string_view runtime) {
  if (runtime == "llamacpp") return "llama";
  if (runtime == "sdcpp") return "sdcpp";
  return "";
}

// The file name is whatever follows the URL's last slash, so assets of one build need different
// file names or they would share a download path. installBuildAs relies on getting the same path
// again when it cleans up.
std::string downloadPath(const std::string& dataDir, const asset& a) {
  return base::fs::Join(base::fs::Join(dataDir, "downloads"), a.URL.substr(a.URL.rfind('/') + 1));
}

// Multiplies before dividing, since got / total alone would be 0 until the end: 50 of 200 gives
// 5000 / 200 = 25. The total must not be zero; the callers check that first.
int percent(int64_t got, int64_t total) { return int(got * 100 / total); }

constexpr std::string_view kServerProgram = "llama-server";

// stat follows symbolic links, so a link to a regular file counts. A missing path or a failed stat
// gives false.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a build folder holds the server program, at its top or in bin/ as the Linux
// release archives lay it out.
bool holdsServer(const std::string& dir) {
  return regularFile(base::fs::Join(dir, std::string(kServerProgram))) ||
         regularFile(base::fs::Join(base::fs::Join(dir, "bin"), std::string(kServerProgram)));
}

}  // namespace

// Looks for llama/cpu next to the running program and returns that folder only if the server
// program lies directly in it. Empty means there is no shipped engine, or the program's own path
// is unknown.
std::function<std::string()> shippedEngineDir = [] {
  auto self = selfProgram();
  if (!self) return std::string();
  const std::string dir = base::fs::Join(base::fs::Join(self->substr(0, self->rfind('/')), "llama"), "cpu");
  return regularFile(base::fs::Join(dir, std::string(kServerProgram))) ? dir : std::string();
};

base::Result<void> requireDigests(const std::vector<asset>& assets) { return canSettle(assets); }

// A registry entry wins over the built-in table, which is consulted for llamacpp alone.
base::Result<runtimeBuildChoice> runtimeBuild(RegistryStore* reg, std::string_view runtime, std::string_view cls) {
  if (RegistryBuild b = Lookup(reg, runtime, kOS, cls); b.Found) {
    runtimeBuildChoice out{.Version = b.Version};
    for (const RuntimeAsset& a : b.Assets) {
      out.Assets.push_back(asset{.URL = a.URL, .SHA256 = a.SHA256, .Size = a.Size, .Mirrors = a.Mirrors});
    }
    return out;
  }
  if (runtime == "llamacpp") {
    const std::string key = fmt::format("{}/{}", kOS, cls);
    runtimeBuildChoice out{.Version = std::string(kBuiltinLlamaVersion)};
    // Goes through the whole table because a key may occur more than once: "linux/cuda" has two
    // rows, the engine and its CUDA libraries, and both archives make up the build.
    for (const auto& [k, a] : builtinLlamaBuilds()) {
      if (k == key) out.Assets.push_back(a);
    }
    if (!out.Assets.empty()) return out;
  }
  return base::Errorf("no {} build for {} on {}", runtime, cls, kOS);
}

base::Result<std::string> ensureRuntime(const base::Context& ctx, Fetcher& f, RegistryStore* reg,
                                        const std::string& dataDir, std::string_view runtime,
                                        const statusFunc& status, std::string_view cls) {
  const std::string folder = runtimeFolder(runtime);
  if (folder.empty()) return base::Errorf("unknown runtime {}", base::Quote(runtime));
  auto build = runtimeBuild(reg, runtime, cls);
  if (!build) return build.error();
  // The path names the class but not the version, for example llama/cuda, so a new version
  // replaces the old one in the same folder.
  const std::string target = base::fs::Join(base::fs::Join(dataDir, folder), cls);
  return installBuildAs(ctx, f, dataDir, target, build->Version, std::string(kEngineLabel), build->Assets, status);
}

base::Result<std::string> ensureEngine(const base::Context& ctx, Fetcher& f, RegistryStore* reg,
                                       const std::string& dataDir, std::string_view cls, const statusFunc& status) {
  // For cpu, a copy already in the data folder goes first, then the shipped one, and a download
  // comes last. The shipped folder is returned as it is, without a marker or version check.
  if (cls == "cpu" && !holdsServer(base::fs::Join(base::fs::Join(dataDir, "llama"), "cpu"))) {
    if (std::string shipped = shippedEngineDir(); !shipped.empty()) return shipped;
  }
  return ensureRuntime(ctx, f, reg, dataDir, "llamacpp", status, cls);
}

base::Result<std::string> ensureDescribed(const base::Context& ctx, Fetcher& f, RegistryStore* reg,
                                          const std::string& dataDir, std::string_view cls, const statusFunc& status,
                                          const fit::EngineSpec& spec) {
  auto build = runtimeBuild(reg, spec.ID, cls);
  if (!build) return build.error();
  // Checked before anything is fetched, because the target folder below is named after the
  // description's version and must not receive another one. Here versions lie side by side, unlike
  // in ensureRuntime.
  if (build->Version != spec.Version) {
    return base::Errorf("engine {}: the registry's build is {} but the description pins {}", spec.ID, build->Version,
                        spec.Version);
  }
  const std::string target =
      base::fs::Join(base::fs::Join(base::fs::Join(dataDir, "engines"), spec.ID), spec.Version);
  return installBuildAs(ctx, f, dataDir, target, build->Version, std::string(kEngineLabel), build->Assets, status);
}

base::Result<std::string> installBuildAs(const base::Context& ctx, Fetcher& f, const std::string& dataDir,
                                         const std::string& target, const std::string& version,
                                         const std::string& label, const std::vector<asset>& assets,
                                         const statusFunc& status) {
  const std::string marker = ".unpacked-" + version;
  // The marker is written into staging after the last archive and arrives with the rename, so
  // finding it means this version was unpacked completely. This path needs neither lock nor
  // network. Another version has another marker name, so it misses here and is installed.
  if (base::fs::Exists(base::fs::Join(target, marker))) return target;
  // Every digest is settled before the first byte, so a build of several archives is
  // never refused halfway.
  std::vector<asset> settled = assets;
  if (auto ok = f.Settle(ctx, settled); !ok) return ok.error();
  // The parent folder must exist before the lock file can be created in it. The lock lies beside
  // the target, not inside, because the target itself is deleted and replaced below.
  if (auto r = base::fs::MkdirAll(target.substr(0, target.rfind('/')), 0755); !r) return r.error();
  auto lock = lockFile(ctx, target + ".lock", [&] {
    if (status) status("另一个安装正在进行，等它完成");
  });
  if (!lock) return lock.error();
  if (base::fs::Exists(base::fs::Join(target, marker))) return target;  // finished meanwhile

  // The staging name is fixed, so it may be touched only while holding the lock. Whatever an
  // interrupted install left there is cleared first, or old files would mix with the new build.
  // Lying beside the target lets a plain rename move it.
  const std::string staging = target + ".new";
  (void)base::fs::RemoveAll(staging);
  if (auto r = unpackAssets(ctx, f, dataDir, staging, label, settled, status); !r) return r.error();
  if (auto r = writeFileAtomic(base::fs::Join(staging, marker), version, 0644); !r) return r.error();
  // rename cannot replace a folder that has files in it, so the old build goes first. It is
  // removed only now, after unpacking succeeded, so a failed download leaves it usable. If the
  // process stops between the two steps, the marker is missing and the next call installs again.
  if (base::fs::Exists(target)) {
    if (auto r = base::fs::RemoveAll(target); !r) return r.error().wrap("removing the old build");
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    return base::Errorf("rename {}: {}", staging, std::strerror(errno));
  }
  // The archives are no longer needed once the build is in place, and a failure to delete them
  // does not turn a finished install into an error.
  for (const asset& a : assets) {
    (void)base::fs::Remove(downloadPath(dataDir, a));
    (void)base::fs::Remove(downloadPath(dataDir, a) + ".sha256");
  }
  return target;
}

// Unpacks all archives in order into the one staging folder, so their files end up together. The
// first failure stops the loop and leaves staging partly filled, without a marker; installBuildAs
// clears it on the next try.
base::Result<void> unpackAssets(const base::Context& ctx, Fetcher& f, const std::string& dataDir,
                                const std::string& staging, const std::string& label, const std::vector<asset>& assets,
                                const statusFunc& status) {
  const statusFunc say = status ? status : [](const std::string&) {};
  const size_t n = assets.size();
  for (size_t i = 0; i < n; ++i) {
    const asset& a = assets[i];
    const std::string path = downloadPath(dataDir, a);
    say(fmt::format("下载 {}（{}/{}）", label, i + 1, n));
    // The callback holds references to locals of this function, so it is cleared right after
    // GetAny, before any return; otherwise the fetcher would keep a callback into a frame that is
    // gone. Without a known total no percentage is reported, which also avoids dividing by zero.
    f.Progress = [&, i](int64_t got, int64_t total) {
      if (total > 0) say(fmt::format("下载 {}（{}/{}）{}%", label, i + 1, n, percent(got, total)));
    };
    if (auto r = base::fs::MkdirAll(base::fs::Join(dataDir, "downloads"), 0755); !r) return r.error();
    auto got = f.GetAny(ctx, path, a);
    f.Progress = nullptr;
    if (!got) return got.error();
    say("解压 " + label);
    if (auto r = Unpack(path, staging); !r) return r.error();
  }
  return base::Ok();
}

base::Result<std::string> ensureRefModel(const base::Context& ctx, Fetcher& f, const std::string& dataDir,
                                         const statusFunc& status) {
  const asset a = refModelAsset();
  const std::string path = base::fs::Join(base::fs::Join(dataDir, "ref"), std::string(kRefModelFile));
  if (auto r = base::fs::MkdirAll(base::fs::Join(dataDir, "ref"), 0755); !r) return r.error();
  // status may be empty, so it is tested inside the callback. As in unpackAssets, the callback
  // refers to locals and is cleared before the result is looked at.
  f.Progress = [&](int64_t got, int64_t total) {
    if (total > 0 && status) status(fmt::format("下载测速模型 {}%", percent(got, total)));
  };
  auto got = f.GetAny(ctx, path, a);
  f.Progress = nullptr;
  if (!got) return got.error();
  return path;
}

}  // namespace client

namespace client {

// Returns an empty string when nothing is known to stand in the way, else a text for the person
// that names the folder and files to supply by hand. An empty class skips the engine half and
// checks only the model.
std::string shareDownloadRefusal(RegistryStore* reg, const std::string& dataDir, std::string_view cls) {
  const bool shippedCPU =
      cls == "cpu" && (holdsServer(base::fs::Join(base::fs::Join(dataDir, "llama"), "cpu")) || !shippedEngineDir().empty());
  if (!cls.empty() && !shippedCPU) {
    if (auto build = runtimeBuild(reg, "llamacpp", cls); build) {
      const std::string target = base::fs::Join(base::fs::Join(dataDir, runtimeFolder("llamacpp")), std::string(cls));
      const std::string marker = ".unpacked-" + build->Version;
      // Same folder and marker as ensureRuntime and installBuildAs use. Those test only that the
      // marker exists, which is why the text can ask for an empty file of that name.
      if (!base::fs::Exists(base::fs::Join(target, marker))) {
        if (auto ok = canSettle(build->Assets); !ok) {
          return fmt::format("还不能共享：{}。可以把 llama.cpp {} 的 {} 版程序解压到 {}，再在里面放一个空文件 {}，然后再开始",
                             ok.error().message(), build->Version, cls, target, marker);
        }
      }
    }
  }
  const std::string dir = base::fs::Join(dataDir, "ref");
  const std::string model = base::fs::Join(dir, std::string(kRefModelFile));
  // The model counts as present only together with its .sha256 file; with either one missing, it
  // must be possible to settle the digest for a download.
  if (base::fs::Exists(model) && base::fs::Exists(model + ".sha256")) return "";
  if (auto ok = canSettle({refModelAsset()}); !ok) {
    return fmt::format("还不能共享：{}。可以把测速模型 {} 放进 {}，并在旁边放一个写着它 SHA-256 的 {}.sha256，然后再开始",
                       ok.error().message(), kRefModelFile, dir, kRefModelFile);
  }
  return "";
}

}  // namespace client
