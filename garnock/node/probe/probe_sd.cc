#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "garnock/node/probe/engine_probes.h"

namespace garnock {

BackendStatus probeSD(const std::string& name, const std::string& dir) {
  BackendStatus st{.Engine = name, .Kind = "sdcpp"};
  struct stat s {};
  const std::string program = base::fs::Join(dir, "sd-server");
  if (::stat(program.c_str(), &s) == 0 && !S_ISDIR(s.st_mode)) {
    st.Status = "ok";
    st.Bench = BenchResult{.Backend = "stable-diffusion.cpp"};
    return st;
  }
  if (::stat(dir.c_str(), &s) != 0 && errno == ENOENT) {
    // Such a node is offered picture models and installs the engine when one is assigned.
    st.Status = "ok";
    st.Reason = "not installed yet: fetched when a model needs it";
    st.Bench = BenchResult{.Backend = "stable-diffusion.cpp"};
    return st;
  }
  st.Status = "fail";
  st.Reason = "sd-server not found in " + dir;
  return st;
}

}  // namespace garnock
