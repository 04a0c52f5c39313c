/*
 * Turns an engine description into a running process and asks it for its health. loadEngineSpecs
 * reads the descriptions; specCommand fills the placeholders in arguments and environment entries
 * from the model, port and assignment; startSpec hands the result to startExec with the engine's
 * folder as working folder. specHealthy then probes the running engine over HTTP.
 */
#include "garnock/node/engines/engine_specs.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/http/default_client.h"

namespace garnock {

// Works on the text of the path alone, so the target need not exist and symbolic links are not
// followed: "/opt/a/../b/" becomes "/opt/b". A lone "/" keeps its slash.
base::Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return base::Errorf("{}: {}", path, ec.message());
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// An empty path means no described engines and is not an error; a file that cannot be read or
// parsed is.
base::Result<std::map<std::string, fit::EngineSpec>> loadEngineSpecs(const std::string& path) {
  if (path.empty()) return std::map<std::string, fit::EngineSpec>{};
  auto data = base::fs::ReadFile(path);
  if (!data) return data.error();
  return fit::ParseEngineSpecs(*data);
}

namespace {

int64_t atLeastOne(int64_t v) { return v < 1 ? 1 : v; }

std::string placeholderValue(std::string_view p, const std::string& model, int port, const fit::EngineSpec& spec,
                             const Assignment& a) {
  if (p == "{host}") return "127.0.0.1";
  if (p == "{port}") return std::to_string(port);
  if (p == "{model}") return model;
  if (p == "{ctx}") return std::to_string(a.Ctx);
  // What remains is the parallel count, so callers must check knownPlaceholder first: an unknown
  // name would end up here too. Both numbers are raised to at least 1 before the smaller is taken:
  // limit 4 with 9 asked gives 4, limit 0 with 8 asked gives 1.
  return std::to_string(std::min(atLeastOne(spec.MaxParallel), atLeastOne(a.Parallel)));
}

}  // namespace

std::string specExpand(std::string_view text, const std::string& model, int port, const fit::EngineSpec& spec,
                       const Assignment& a) {
  std::string out;
  size_t at = 0;
  for (std::string_view p : fit::placeholdersOf(text)) {
    // The placeholders are views into text, so the pointer difference is their offset. In
    // "{host}:{port}" the second starts at 7, and the ":" between at 6 and 7 is copied unchanged.
    size_t pos = size_t(p.data() - text.data());
    out.append(text.substr(at, pos - at));
    if (fit::knownPlaceholder(p)) {
      out += placeholderValue(p, model, port, spec, a);
    } else {
      // Unknown names stay in the output as written.
      out.append(p);
    }
    at = pos + p.size();
  }
  out.append(text.substr(at));
  return out;
}

specCmd specCommand(const std::string& dir, const std::string& model, int port, const fit::EngineSpec& spec,
                    const Assignment& a) {
  specCmd c;
  // The engine runs in its folder, so its program path must not depend on ours.
  c.program = base::fs::Join(dir, spec.Exe);
  // If the path cannot be made absolute, the joined path is used as it is.
  if (auto abs = absolutePath(c.program)) c.program = *abs;
  for (const std::string& arg : spec.Args) c.args.push_back(specExpand(arg, model, port, spec, a));
  std::vector<std::string> extra;
  for (const std::string& entry : spec.Env) extra.push_back(specExpand(entry, model, port, spec, a));
  c.env = engineEnvironment(extra);
  return c;
}

base::Result<std::unique_ptr<engineProc>> startSpec(const std::string& dir, const std::string& model, int port,
                                                    const fit::EngineSpec& spec, const Assignment& a) {
  specCmd c = specCommand(dir, model, port, spec, a);
  base::proc::Command cmd{.path = c.program, .args = std::move(c.args), .dir = dir, .env = std::move(c.env)};
  auto p = startExec(std::move(cmd), 2048);
  if (!p) return p.error();
  // Callers get only the engineProc side; the output is reached by a dynamic_cast to engineOutput.
  return std::unique_ptr<engineProc>(std::move(*p));
}

std::vector<EngineReport> specReports(const std::map<std::string, fit::EngineSpec>& specs) {
  // The map is ordered by the bytes of its keys, which are the IDs.
  std::vector<EngineReport> out;
  for (const auto& [id, s] : specs) {
    out.push_back({.ID = s.ID, .Version = s.Version, .Roles = s.Roles, .Determinism = s.Determinism,
                   .MaxParallel = s.MaxParallel > 0 ? s.MaxParallel : 1, .ResumeFast = s.ResumeFast});
  }
  return out;
}

bool specHealthy(const base::Context& ctx, const std::string& base, const fit::EngineSpec& spec) {
  std::string path = spec.HealthPath.empty() ? "/health" : spec.HealthPath;
  base::http::ClientRequest req;
  // The two are simply joined, so HealthPath needs its own leading slash.
  req.url = base + path;
  req.timeout = base::kSecond * 2;
  auto resp = base::http::DefaultClient().Do(ctx, std::move(req));
  // Only 200 counts. A failed request and other success codes such as 204 both mean not healthy.
  return resp && resp->status() == 200;
}

}  // namespace garnock
