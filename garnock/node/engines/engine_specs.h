// Described engines on the node: reading the engine descriptions file, turning a
// description into a command line, starting it and probing its health. The node's engine
// kind and the conformance command start described engines only through these.
//
//   auto specs = loadEngineSpecs(path);                  // empty path: no engines
//   auto proc = startSpec(dir, model, 19101, specs->at("whisper"), assignment);
//   bool up = specHealthy(ctx, "http://127.0.0.1:19101", specs->at("whisper"));
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fit/engine_spec.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"

namespace garnock {

// `path` made absolute against the working folder (cleaned of "." and ".." steps).
base::Result<std::string> absolutePath(const std::string& path);

base::Result<std::map<std::string, fit::EngineSpec>> loadEngineSpecs(const std::string& path);

// `text` with the five placeholders replaced in one left-to-right pass.
std::string specExpand(std::string_view text, const std::string& model, int port, const fit::EngineSpec& spec,
                       const Assignment& a);

struct specCmd {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment of the engine
};

// The program, its arguments and its environment: this process's environment without the
// variables that secret flags were read from, then the description's entries.
specCmd specCommand(const std::string& dir, const std::string& model, int port, const fit::EngineSpec& spec,
                    const Assignment& a);

// Starts the engine in its folder with a 2048-byte output tail.
base::Result<std::unique_ptr<engineProc>> startSpec(const std::string& dir, const std::string& model, int port,
                                                    const fit::EngineSpec& spec, const Assignment& a);

// The described engines this node offers, sorted by ID, each with at least 1 slot.
std::vector<EngineReport> specReports(const std::map<std::string, fit::EngineSpec>& specs);

// True when GET of the health path (default "/health") answers 200 within 2 seconds.
bool specHealthy(const base::Context& ctx, const std::string& base, const fit::EngineSpec& spec);

}  // namespace garnock
