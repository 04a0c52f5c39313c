// The commands that manage the models on this computer: "pull" (a model, a bundle of
// files for ComfyUI, or a pasted file list), "rm" and "cp" on the data folder directly,
// and "ps", "show" and "stop" through the running client. Also the Modelfile reader of
// "create".
//
//   int code = client::cliPull(store, {"qwen3:8b"}, std::cin, std::cout, std::cerr);
//
// Each returns the exit code: 0 done, 1 failed, 2 wrong use.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/bundles/bundles.h"
#include "client/settings/store.h"

namespace client {

int cliPull(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err);
// `path` "-" reads the list from `in`.
int cliPullList(Store& store, const std::string& path, bool comfy, std::istream& in, std::ostream& out,
                std::ostream& err);
int cliPullBundle(Store& store, const std::string& label, const std::vector<bundleFile>& files, bool comfy,
                  std::ostream& out, std::ostream& err);
int cliRm(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cliCp(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cliPs(Store& store, std::ostream& out, std::ostream& err);
int cliShow(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cliStop(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The progress line of a model pull: a counted status at most every 500 ms unless the
// status changes, a plain status only when it changes, each on a line of its own.
class pullPrinter {
 public:
  explicit pullPrinter(std::ostream& out, const base::Clock& clock = base::SystemClock()) : out_(out), clock_(clock) {}
  void operator()(const std::string& status, int64_t done, int64_t total);

 private:
  std::ostream& out_;
  const base::Clock& clock_;
  base::Time last_{};
  std::string lastStatus_{};
};

// The unload time of "ps": the local time of day when `expiresAt` is at most 24 hours
// after `now`, "一直加载" when further away, the text itself when it is no RFC 3339 time.
std::string unloadTime(const std::string& expiresAt, base::Time now);

struct Modelfile {
  std::string From;    // a model name, a Hugging Face reference, or a file path
  std::string System;  // empty when none
  std::map<std::string, double> Params;
};

// Relative file paths in FROM are taken from the Modelfile's folder.
base::Result<Modelfile> readModelfile(const std::string& path);

}  // namespace client
