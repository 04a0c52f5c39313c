/*
 * Installs a picture engine and its model files under the data folder, and runs the engine as a
 * local server for picture requests. Install starts a detached thread that downloads the engine,
 * then the kit, and writes the kit's marker last. imageEngineDir and imageModelDir take the
 * markers together with the files as proof of an install, and launchImage refuses to start without
 * both. Generate builds a JSON request and hands it to the runner with the launch function. The
 * install thread and the callers of Status share running_ and status_ under imu_.
 */
#include "client/helpers/local_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/install/install.h"
#include "client/settings/write_file.h"
#include "client/speech/speech_kit.h"

namespace client {
namespace {

constexpr int kMinSide = 256;
constexpr int kSideStep = 16;
constexpr base::Duration kSDLoadLimit = base::kSecond * 300;
constexpr const char* kSDProgram = "sd-server";

inline const base::Error& ErrSDExited = base::Sentinel("the picture engine exited while loading; see image-engine.log");
inline const base::Error& ErrSDSlow = base::Sentinel("the picture engine did not load in time");

std::string imageDir(const std::string& dataDir) { return base::fs::Join(dataDir, "image"); }

std::string engineFolder(const std::string& dataDir) { return base::fs::Join(imageDir(dataDir), "engine"); }

std::string kitFolder(const std::string& dataDir, const imageKit& kit) {
  return base::fs::Join(imageDir(dataDir), kit.Folder);
}

// Only the type and size are compared, so checking files of several gigabytes stays cheap; digests
// are a matter for the download.
bool hasSize(const std::string& path, int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == size;
}

// A side of a picture: a whole number of pixels the engine draws, or 0.
int side(std::string_view text, int maxSide) {
  // The number must use up the whole text: for "512x512x512" the second part is "512x512", which
  // stops at the 'x' and gives 0. A value too large for int sets `ec` and gives 0 as well.
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  // 512 is 32 × 16 and passes; 500 leaves 4 after 31 × 16 and is refused. As the minimum is 256, 0
  // cannot be mistaken for a valid side.
  if (v < kMinSide || v > maxSide || v % kSideStep != 0) return 0;
  return v;
}

// The cast matters because std::tolower is undefined for negative char values, which bytes of
// non-ASCII text can have.
std::string lowerTrimmed(std::string_view text) {
  std::string out(base::TrimSpace(text));
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string notInstalled(const imageKit& kit) { return fmt::format("本机{}还没装好", kit.What); }

}  // namespace

int64_t imageKit::size() const {
  int64_t total = 0;
  for (const imageFile& f : Files) total += f.File.Size;
  return total;
}

// The pointer leads into the static table, so adding rows or replacing the table can leave it
// dangling. Install copies the asset before its thread starts.
const asset* imageEngine() {
  for (const auto& [key, a] : imageEngines()) {
    if (key == kImagePlatform) return &a;
  }
  return nullptr;
}

// A new digest for the first file changes the name, so a folder marked for the earlier digest no
// longer counts as installed. The empty case is split off because front() on an empty list is
// undefined.
std::string imageMarker(const imageKit& kit) {
  return ".checked-" + (kit.Files.empty() ? std::string() : kit.Files.front().File.SHA256.substr(0, 12));
}

std::string imageEngineDir(const std::string& dataDir) {
  const asset* engine = imageEngine();
  if (engine == nullptr) return "";
  const std::string dir = engineFolder(dataDir);
  // The marker name carries the start of the build's digest, so a folder unpacked from another
  // build does not count.
  if (!base::fs::Exists(base::fs::Join(dir, ".unpacked-" + engine->SHA256.substr(0, 12)))) return "";
  if (!regular(base::fs::Join(dir, kSDProgram))) return "";
  return dir;
}

std::string imageModelDir(const std::string& dataDir, const imageKit& kit) {
  const std::string dir = kitFolder(dataDir, kit);
  // The marker alone is not enough: the size check below also catches a file that was cut short or
  // removed after the install.
  if (kit.Files.empty() || !base::fs::Exists(base::fs::Join(dir, imageMarker(kit)))) return "";
  for (const imageFile& f : kit.Files) {
    if (!hasSize(base::fs::Join(dir, f.Name), f.File.Size)) return "";
  }
  return dir;
}

bool imageReady(const std::string& dataDir) {
  return !imageEngineDir(dataDir).empty() && !imageModelDir(dataDir, pictureKit()).empty();
}

// The text is split at the first 'x', after lowercasing, so "1024X256" works too.
std::string imageSizeFor(std::string_view size, int maxSide) {
  const std::string text = lowerTrimmed(size);
  if (const size_t x = text.find('x'); x != std::string::npos) {
    const int w = side(std::string_view(text).substr(0, x), maxSide);
    const int h = side(std::string_view(text).substr(x + 1), maxSide);
    if (w > 0 && h > 0) return fmt::format("{}x{}", w, h);
  }
  // One bad edge discards both: with a limit of 1024, "240x512" becomes "1024x1024", not a picture
  // with one edge corrected.
  return fmt::format("{}x{}", maxSide, maxSide);
}

bool localImageName(std::string_view model) {
  const std::string m = lowerTrimmed(model);
  return m == "qwen-image-2.1-turbo" || m == "local/qwen-image-2.1-turbo";
}

std::vector<std::string> sdServerArgs(const std::string& folder, int port, const imageKit& kit) {
  std::vector<std::string> args;
  // Each kit file adds its option and its full path, in kit order.
  for (const imageFile& f : kit.Files) args.insert(args.end(), {f.Flag, base::fs::Join(folder, f.Name)});
  // The engine listens on the loopback address, so other computers cannot reach it directly.
  args.insert(args.end(), {"--cfg-scale", base::FormatFloat(kit.CFG), "--steps", std::to_string(kit.Steps),
                           "--sampling-method", kit.Sampler, "--diffusion-fa", "-l", "127.0.0.1", "--listen-port",
                           std::to_string(port)});
  return args;
}

base::Result<void> waitSDReady(const base::Context& ctx, const localProc& p) {
  return waitAnswering(ctx, p, "/v1/models", kSDLoadLimit, ErrSDExited, ErrSDSlow);
}

base::Result<std::shared_ptr<localProc>> launchImage(const base::Context& ctx, const std::string& dataDir) {
  const imageKit& kit = pictureKit();
  const std::string engine = imageEngineDir(dataDir);
  const std::string model = imageModelDir(dataDir, kit);
  // Checked before the launch, so a missing install gives the user a plain message instead of a
  // failed process start.
  if (engine.empty() || model.empty()) return base::Error(notInstalled(kit));
  return launchHelper(ctx, helperStart{
                               .dataDir = dataDir,
                               .program = base::fs::Join(engine, kSDProgram),
                               .args = [model, kit](int port) { return sdServerArgs(model, port, kit); },
                               .logName = "image-engine.log",
                               .model = kit.Folder,
                               .startError = "start the picture engine",
                               .ready = [](const base::Context& c, const localProc& p) { return waitSDReady(c, p); },
                           });
}

base::Result<void> LocalImage::Install() {
  const asset* engine = imageEngine();
  if (engine == nullptr) return base::Error("这台电脑的系统还不支持本机画图");
  const imageKit kit = pictureKit();
  {
    // The test and the set share one lock, so two calls at the same time cannot both start a
    // thread.
    std::lock_guard lock(imu_);
    if (running_) return base::Ok();
    running_ = true;
    status_ = "准备下载" + kit.What;
  }
  // Called after the lock is released: a callback may call Status, which takes the same
  // non-recursive mutex.
  if (OnStatus) OnStatus("准备下载" + kit.What);
  // Not tied to the request and never cancelled; it holds what it uses.
  std::thread([self = shared_from_this(), kit, e = *engine] {
    auto r = self->install(base::Background(), kit, e);
    std::string status;
    if (!r) {
      status = kit.What + "没装上：" + r.error().message() + "（再点一次会接着下载）";
      base::log::Warn("image install", {{"err", r.error()}});
    }
    // On success the text is empty. Text and end mark go in one call, so Status cannot pair a
    // finished install with an old progress text.
    self->setStatus(std::move(status), true);
  }).detach();
  return base::Ok();
}

void LocalImage::setStatus(std::string text, bool ended) {
  {
    std::lock_guard lock(imu_);
    status_ = text;
    if (ended) running_ = false;
  }
  if (OnStatus) OnStatus(text);
}

std::pair<bool, std::string> LocalImage::Status() {
  std::lock_guard lock(imu_);
  return {running_, status_};
}

Fetcher LocalImage::fetcher() const { return MakeFetcher ? MakeFetcher() : NewFetcher(); }

base::Result<void> LocalImage::install(const base::Context& ctx, const imageKit& kit, const asset& engine) {
  const statusFunc progress = [this](const std::string& text) { setStatus(text); };
  // Every file is checked by its digest: without one, nothing is fetched at all.
  std::vector<asset> all = {engine};
  // The engine is entry 0, so kit file i is entry i + 1. The downloads below read from this list,
  // not from the kit, and so use the entries as Settle left them.
  for (const imageFile& f : kit.Files) all.push_back(f.File);
  if (kit.Files.empty()) return base::Error("the picture kit lists no files");
  Fetcher f = fetcher();
  if (auto ok = f.Settle(ctx, all); !ok) return ok.error();

  if (auto r = installBuildAs(ctx, f, Dir, engineFolder(Dir), engine.SHA256.substr(0, 12), "画图引擎", {all[0]},
                              progress);
      !r) {
    return r.error();
  }
  // A complete kit ends the work here; the engine step above has run by then.
  if (!imageModelDir(Dir, kit).empty()) return base::Ok();
  const std::string dir = kitFolder(Dir, kit);
  if (auto r = base::fs::MkdirAll(dir, 0755); !r) return r.error();
  const size_t count = kit.Files.size();
  for (size_t i = 0; i < count; ++i) {
    const imageFile& file = kit.Files[i];
    const std::string step = fmt::format("下载 {}（{}/{}）", kit.What, i + 1, count);
    setStatus(step);
    Fetcher g = fetcher();
    // The callback refers to this round's `step`, so each file gets its own downloader. An unknown
    // total is skipped, which also avoids dividing by zero; 150000 of 300000 bytes shows 50%.
    g.Progress = [&](int64_t got, int64_t total) {
      if (total > 0) setStatus(fmt::format("{}{}%", step, got * 100 / total));
    };
    if (auto r = g.GetAny(ctx, base::fs::Join(dir, file.Name), all[i + 1]); !r) return r.error();
  }
  // Written only after every file has arrived, so a first install that fails midway leaves no
  // marker and the kit is not taken as ready.
  return writeFileAtomic(base::fs::Join(dir, imageMarker(kit)), kit.Files.front().File.SHA256, 0644);
}

base::Result<LocalAnswer> LocalImage::Generate(const base::Context& ctx, std::string_view, const std::string& prompt,
                                               int64_t n, std::string_view size, std::string_view) {
  nlohmann::ordered_json body;
  body["prompt"] = prompt;
  // 9 becomes 4; 0 and -3 become 1.
  body["n"] = std::clamp<int64_t>(n, 1, 4);
  body["size"] = imageSizeFor(size, pictureKit().MaxSide);
  body["response_format"] = "b64_json";
  body["output_format"] = "png";
  const helperLaunch launch = Launch ? Launch : [dir = Dir](const base::Context& c) { return launchImage(c, dir); };
  // The replace handler turns invalid UTF-8 in the prompt into replacement characters; the
  // library's default would throw.
  return runner.post(ctx, launch, Idle, "/v1/images/generations", "application/json",
                     body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace client
