// The stable-diffusion.cpp engine kind's calls: installing the engine, fetching a picture
// model's further files and starting the engine behind its front. This build has no
// stable-diffusion.cpp engine yet: every call answers that it is not available, so the
// controller hears why the model cannot run here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"

namespace garnock {

class modelFetcher;

inline constexpr const char* kSDUnavailable = "stable-diffusion.cpp is not available in this build";

// (ready, failure text).
std::pair<bool, std::string> sdInstallFor(const std::string& installDir, const std::string& dir, bool video,
                                          base::Time& since, base::Time now);

// (done, progress text, error).
std::tuple<bool, std::string, std::optional<base::Error>> ensureAux(const base::Context& ctx, modelFetcher& fetcher,
                                                                    const Assignment& a);

base::Result<std::unique_ptr<engineProc>> startSD(const std::string& dir, int port, const Assignment& a);

}  // namespace garnock
