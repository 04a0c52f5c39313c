// Pictures on this computer: the stable-diffusion.cpp server "sd-server" with one fixed
// model kit, Qwen-Image 2.1 Turbo, answering OpenAI-style picture requests.
//
//   <data>/image/engine                 the unpacked engine build (marker ".unpacked-<12 hex>")
//                                       with "sd-server" directly inside
//   <data>/image/qwen-image-2.1-turbo   the kit's files and the marker ".checked-<12 hex>"
//
// The feature is open only where the engine table has a build for this platform
// ("linux/amd64" here). The table's one row is for macOS on arm64, so in this build the
// pages are told it is unsupported, an install is refused and picture requests go to the
// gateway; tests put in a row to open it.
//
//   auto image = std::make_shared<client::LocalImage>(data);
//   (void)image->Install();                 // returns at once; the work runs in the background
//   auto answer = image->Generate(ctx, model, prompt, 1, "1024x1024", "b64_json");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/engines/local_answer.h"
#include "client/fetch/fetch.h"
#include "client/helpers/helper_runner.h"

namespace client {

struct imageFile {
  std::string Flag;  // the engine option that takes this file
  std::string Name;  // the file name in the kit folder
  asset File;
};

struct imageKit {
  std::string Folder;  // the folder name, also the model name
  std::string What;    // the display name
  std::vector<imageFile> Files;
  int Steps = 0;
  double CFG = 0;
  std::string Sampler;
  int MaxSide = 0;  // the largest edge in pixels

  // The sum of the files' sizes.
  int64_t size() const;
};

// The one kit and the engine builds by "<os>/<processor>"; tests may replace them.
imageKit& pictureKit();
std::vector<std::pair<std::string, asset>>& imageEngines();
inline constexpr std::string_view kImagePlatform = "linux/amd64";
// This platform's engine build, or null when the table has none.
const asset* imageEngine();

// The engine folder, or "" while the engine is not installed here.
std::string imageEngineDir(const std::string& dataDir);
// The kit folder, or "" unless its marker is there and every file has its listed size.
std::string imageModelDir(const std::string& dataDir, const imageKit& kit);
// Both engine and kit are installed.
bool imageReady(const std::string& dataDir);
// The name of the kit's marker file: ".checked-" and the first 12 digits of the first
// file's digest.
std::string imageMarker(const imageKit& kit);

// "WxH" when both edges are whole numbers from 256 to `maxSide` and multiples of 16,
// else the largest edge on both sides.
std::string imageSizeFor(std::string_view size, int maxSide);
// Whether a model name means the local kit: "qwen-image-2.1-turbo", with or without
// "local/", in any case.
bool localImageName(std::string_view model);

// The engine's arguments for the kit in `folder`, listening on `port`.
std::vector<std::string> sdServerArgs(const std::string& folder, int port, const imageKit& kit);
// Starts the engine on the installed kit and waits until it lists its models.
base::Result<std::shared_ptr<localProc>> launchImage(const base::Context& ctx, const std::string& dataDir);
// Waits until GET "/v1/models" answers 200: 2 seconds a try, 300 ms apart, 300 seconds in
// all; fails early when the engine exits or the context ends.
base::Result<void> waitSDReady(const base::Context& ctx, const localProc& p);

// Made with std::make_shared: the background install holds it.
class LocalImage : public std::enable_shared_from_this<LocalImage> {
 public:
  explicit LocalImage(std::string dir) : Dir(std::move(dir)) {}

  const std::string Dir;
  // The idle span; zero or below: 300 seconds.
  base::Duration Idle{};
  // Makes the downloader of each install step; unset: NewFetcher.
  std::function<Fetcher()> MakeFetcher;
  // Replaces launchImage when set.
  helperLaunch Launch;
  // Called with every status text as the install sets it, "" included when it ends well.
  std::function<void(const std::string&)> OnStatus;
  helperRunner runner;

  // Starts the install of the engine and the kit in the background; succeeds without
  // doing anything while one runs.
  base::Result<void> Install();
  // Whether an install runs, and its status text for the pages.
  std::pair<bool, std::string> Status();

  // One picture request: `n` held within 1..4, the size made one the engine draws, PNG
  // pictures as base64; `model` and `format` do not change it. The caller closes the answer.
  base::Result<LocalAnswer> Generate(const base::Context& ctx, std::string_view model, const std::string& prompt,
                                     int64_t n, std::string_view size, std::string_view format);
  void Stop() { runner.Stop(); }

 private:
  base::Result<void> install(const base::Context& ctx, const imageKit& kit, const asset& engine);
  // Sets the status text, and when `ended` also marks the install as over.
  void setStatus(std::string text, bool ended = false);
  Fetcher fetcher() const;

  std::mutex imu_;
  bool running_ = false;  // guarded by imu_
  std::string status_;    // guarded by imu_
};

}  // namespace client
