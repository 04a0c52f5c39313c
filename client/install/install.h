// Installing engine builds and kits into the data folder: the llama.cpp server for an
// engine class, other runtimes, the builds that described engines pin, the speech and
// picture kits, and the speed-test reference model.
//
//   auto dir = client::ensureEngine(ctx, fetcher, registry, data, "cpu", status);
//   // dir: <data>/llama/cpu, holding ".unpacked-b11439" and the server program
//
// An install is idempotent (the marker ".unpacked-<version>" names what the folder holds),
// serialised between tasks and processes by the lock file "<target>.lock", built in
// "<target>.new" and moved into place only when complete. The build comes from the signed
// registry when it names one, otherwise from the built-in table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/fetch/fetch.h"
#include "client/registry/registry.h"
#include "fit/engine_spec.h"

namespace client {

// Each text is shown to the user as the install's progress.
using statusFunc = std::function<void(const std::string&)>;

struct runtimeBuildChoice {
  std::string Version{};
  std::vector<asset> Assets{};
};

// The built-in llama.cpp build: "b11439", keyed "<os>/<class>". Tests may replace rows.
inline constexpr std::string_view kBuiltinLlamaVersion = "b11439";
std::vector<std::pair<std::string, asset>>& builtinLlamaBuilds();
// The speed-test reference model; tests may replace it.
asset& refModelAsset();
inline constexpr std::string_view kRefModelFile = "qwen2.5-1.5b-instruct-q4_k_m.gguf";

base::Result<runtimeBuildChoice> runtimeBuild(RegistryStore* reg, std::string_view runtime, std::string_view cls);
// This build refuses to fetch what it cannot check: every asset needs its digest, pinned
// or declared by its source (Fetcher::Settle); this tells, without asking, which cannot.
base::Result<void> requireDigests(const std::vector<asset>& assets);

// The CPU build of llama.cpp that ships with the client: the folder "llama/cpu" beside the
// running program (an install's lib/tembra/llama/cpu; in the build tree a link to the
// programs scripts/build-llama made) when it holds "llama-server", else "". Wherever it
// is looked for, a build in the data folder comes first. Replaceable for tests.
extern std::function<std::string()> shippedEngineDir;

base::Result<std::string> ensureRuntime(const base::Context& ctx, Fetcher& f, RegistryStore* reg,
                                        const std::string& dataDir, std::string_view runtime,
                                        const statusFunc& status, std::string_view cls);
// The llama.cpp build of the class: for "cpu", the shipped one when the data folder holds
// no build of its own; otherwise the data folder's, installed when missing.
base::Result<std::string> ensureEngine(const base::Context& ctx, Fetcher& f, RegistryStore* reg,
                                       const std::string& dataDir, std::string_view cls, const statusFunc& status);
base::Result<std::string> ensureDescribed(const base::Context& ctx, Fetcher& f, RegistryStore* reg,
                                          const std::string& dataDir, std::string_view cls, const statusFunc& status,
                                          const fit::EngineSpec& spec);

base::Result<std::string> installBuildAs(const base::Context& ctx, Fetcher& f, const std::string& dataDir,
                                         const std::string& target, const std::string& version,
                                         const std::string& label, const std::vector<asset>& assets,
                                         const statusFunc& status);
base::Result<void> unpackAssets(const base::Context& ctx, Fetcher& f, const std::string& dataDir,
                                const std::string& staging, const std::string& label, const std::vector<asset>& assets,
                                const statusFunc& status);

base::Result<std::string> ensureRefModel(const base::Context& ctx, Fetcher& f, const std::string& dataDir,
                                         const statusFunc& status);

// Without asking anyone: why the share road would be refused before its first byte, since
// the engine build of `cls` ("" for none) or the reference model must be fetched from a
// source that declares no digest and this build pins none; the text says what the person
// can place instead. "" when the road can go ahead.
std::string shareDownloadRefusal(RegistryStore* reg, const std::string& dataDir, std::string_view cls);

}  // namespace client
