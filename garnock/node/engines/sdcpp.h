// The stable-diffusion.cpp engine kind's calls: asking the client core to install the
// engine, fetching a model's further files, and starting the engine behind its front.
//
//   auto [ready, fail] = sdInstallFor(installDir, dir, video, since, now);   // every pass
//   auto [done, progress, err] = ensureAux(ctx, fetcher, a);                 // once ready
//   auto proc = startSD(dir, enginePort, a);   // "sd-server" on enginePort + 1000
//
// A picture model runs "sd-server" as a child and the front (sd_adapter.h) on the engine
// port passes requests to it; a video model has no resident program (sd_video.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"

namespace garnock {

class modelFetcher;

// (ready, failure text) of one pass of the assignment loop. A video model is ready once
// "sd-cli" and ffmpeg are there, a picture model once "sd-server" is. Otherwise the client
// is asked through "need-sdcpp" and has 30 minutes.
std::pair<bool, std::string> sdInstallFor(const std::string& installDir, const std::string& dir, bool video,
                                          base::Time& since, base::Time now);

// (done, progress text, error): the assignment's aux files through the model fetcher, in
// list order; the progress names the role of the file under way ("vae 42%").
std::tuple<bool, std::string, std::optional<base::Error>> ensureAux(const base::Context& ctx, modelFetcher& fetcher,
                                                                    const Assignment& a);

// "sd-server"'s command line; it listens on 127.0.0.1 at `port`.
std::vector<std::string> sdArgs(int port, const Assignment& a);

// The engine of a picture or video model, served on `port` (the engine port); a picture
// model's "sd-server" listens on `port` + 1000. `a.File` is the model file's local path.
base::Result<std::unique_ptr<engineProc>> startSD(const std::string& dir, int port, const Assignment& a);

// "max_side" when above 0, else 1024.
int64_t sdMaxSide(const Assignment& a);

}  // namespace garnock
