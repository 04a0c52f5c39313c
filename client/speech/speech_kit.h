// Local speech needs three things on this computer: the sherpa-onnx runtime library, a
// model per speech kind and that kind's helper program. The helpers ship beside the core,
// and with them the runtime library the build made; the models, and a runtime where none
// ships, are installed on request from the pages. A runtime is ready when its library
// loads, a model when its files are there.
//
//   <data>/speech/runtime          a runtime placed by hand or unpacked by an install
//   <folder holding the library>   the helpers are placed here, since they open the
//                                  library from their own folder
//   <data>/speech/<kind>/<Folder>  the model folder handed to the helper
//
//   auto speech = std::make_shared<client::LocalSpeech>(data);
//   speech->Install("asr");                 // returns at once; the work runs in the background
//   auto [running, status] = speech->Status();
//   auto files = client::speechFiles(data, *client::findSpeechKind("asr"));  // at launch
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/fetch/fetch.h"

namespace client {

struct speechKind {
  std::string Name;
  std::string Helper;  // the program's name
  std::string What;    // the display name in status and error texts
  asset Model;
  std::string Folder;  // the model folder inside the unpacked archive
  std::string Check;   // a file that must exist in the model folder
};

// The speech kinds and the runtime archives by "<os>/<processor>"; tests may replace rows.
std::vector<speechKind>& speechKinds();
std::vector<std::pair<std::string, asset>>& speechRuntimes();
inline constexpr std::string_view kSpeechPlatform = "linux/amd64";
inline constexpr std::string_view kSpeechLibrary = "libsherpa-onnx-c-api.so";

const speechKind* findSpeechKind(std::string_view name);
// This computer's runtime archive, or null when the table has none.
const asset* speechRuntime();

// The helper program shipped beside the core, or "" when it is not there. Replaceable;
// by default the running program's folder joined with the name, when that is a regular file.
extern std::function<std::string(const std::string& helper)> shippedHelper;

// The folder holding a runtime library that loads: the data folder's, else the one that
// ships beside the helpers; "" when there is neither.
std::string speechLibDir(const std::string& dataDir);
// The kind's model folder, or "" while its check file is missing.
std::string speechModelDir(const std::string& dataDir, const speechKind& kind);
// What a speech request without the kit reads: the missing runtime or model (and where
// it goes) and how to install it.
std::string speechMissing(const std::string& dataDir, const speechKind& kind);
// Why an install of the kind would be refused before it starts, since a file it must
// fetch has no digest pinned and a source that declares none; "" when it can go ahead.
std::string speechRefusal(const std::string& dataDir, const speechKind& kind);
// The helper program and the model folder for a launch; places the shipped helper first.
base::Result<std::pair<std::string, std::string>> speechFiles(const std::string& dataDir, const speechKind& kind);
// Whether the kind can be launched; it copies nothing.
bool speechReady(const std::string& dataDir, const speechKind& kind);

// Whether `path` names an existing regular file (not a folder, link, device or the like).
bool regular(const std::string& path);
// Writes `dst` (through "<dst>.new" and a rename, mode 0755) only when its bytes differ.
base::Result<void> copyIfChanged(const std::string& src, const std::string& dst);

// Installs one speech kind at a time in the background, for the pages.
// Made with std::make_shared: the background install holds it.
class LocalSpeech : public std::enable_shared_from_this<LocalSpeech> {
 public:
  explicit LocalSpeech(std::string dir) : Dir(std::move(dir)) {}

  const std::string Dir;
  // Makes the downloader of each install step; unset: NewFetcher.
  std::function<Fetcher()> MakeFetcher;

  // Starts the install of `name` in the background; succeeds without doing anything while
  // any install runs.
  base::Result<void> Install(std::string_view name);
  // The kind being installed ("" when none) and the last status text for the pages.
  std::pair<std::string, std::string> Status();

 private:
  base::Result<void> install(const base::Context& ctx, const speechKind& kind, const asset& runtime);
  Fetcher fetcher() const;

  std::mutex mu_;
  std::string running_;
  std::string status_;
};

}  // namespace client
