// `garnock conformance`: checks a described engine before it is given to anyone and prints
// the report; exit code 1 when any check failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/flag.h"
#include "base/json.h"
#include "garnock/conformance/conformance.h"
#include "garnock/node/engines/engine_specs.h"
#include "garnock/cmd/subcommands.h"

namespace garnock {
namespace {

// A port that the system hands out on 127.0.0.1 at this moment.
base::Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen tcp 127.0.0.1:0: {}", base::ErrnoText(errno));
  // Zero-initialised, so sin_port stays 0 and bind() lets the kernel choose an unused port;
  // getsockname() below then overwrites sa with the address actually bound.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved before close(), which may itself change errno and hide the call that failed.
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp 127.0.0.1:0: {}", base::ErrnoText(e));
  }
  ::close(fd);
  // The kernel fills in the port in network byte order. The socket is already closed here, so that
  // the engine can bind the same number.
  return int(ntohs(sa.sin_port));
}

std::string upper(std::string s) {
  // toupper() is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the cast.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int cmdConformance(const Args& args) {
  base::flag::FlagSet fs("conformance", base::flag::ErrorPolicy::kExitOnError);
  auto& specs = fs.String("specs", "", "the engine descriptions file (-engine-specs)");
  auto& id = fs.String("id", "", "the engine to check");
  auto& engineDir = fs.String("engine-dir", "", "the folder the engine is installed in");
  auto& model = fs.String("model", "", "a model file for it to load");
  auto& modelName = fs.String("model-name", "default", "the model name sent in requests");
  auto& port = fs.Int("port", 0, "port to start it on (default: a free one)");
  auto& asJSON = fs.Bool("json", false, "print the result as JSON");
  auto& audio = fs.String("audio", "", "a speech sample for an asr engine");
  auto& expect = fs.String("expect", "", "comma-separated words the sample contains");
  auto& loadTimeout = fs.Duration("load-timeout", base::kMinute * 10, "how long the engine may take to come up");
  (void)fs.Parse(args);
  if (!engineDir.empty()) {
    // An empty folder is left alone so that the check below still sees it as missing; if the path
    // cannot be made absolute, it stays as typed.
    if (auto abs = absolutePath(engineDir)) engineDir = *abs;
  }

  auto loaded = loadEngineSpecs(specs);
  // Points into the map held by `loaded`, which must therefore outlive the run below.
  const fit::EngineSpec* spec = nullptr;
  if (loaded) {
    if (auto it = loaded->find(id); it != loaded->end()) spec = &it->second;
  }
  // An unreadable file, an unknown id and a missing folder share one message; only a failed load
  // adds its own text. Exit code 2 means that no check ran, while 1 is kept for a failed check.
  if (!loaded || spec == nullptr || engineDir.empty()) {
    std::string line = "conformance: need -specs FILE (valid), -id of an engine in it, and -engine-dir";
    if (!loaded) line += " " + loaded.error().message();
    std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
  }
  if (port == 0) {
    auto p = freePort();
    if (!p) {
      std::fprintf(stderr, "conformance: %s\n", p.error().message().c_str());
      return 2;
    }
    port = *p;
  }
  ConformOptions o{.Port = port, .Model = model, .ModelName = modelName, .LoadTimeout = loadTimeout,
                   .Audio = audio, .Expect = splitWords(expect)};
  std::vector<ConformCheck> report = runConformance(base::Background(), engineDir, *spec, o);

  bool failed = false;
  // Only the exact status "fail" counts, so any other status, or an empty report, leaves the exit
  // code at 0.
  for (const ConformCheck& c : report) failed = failed || c.Status == "fail";
  if (asJSON) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ConformCheck& c : report) list.push_back(c.ToJSON());
    std::printf("%s\n", base::json::Indented(list, "  ").c_str());
  } else {
    for (const ConformCheck& c : report) {
      // The widths are minimums: a status "fail" prints as "FAIL", and a name longer than 26
      // characters shifts its detail right instead of being cut.
      std::fputs(fmt::format("{:<4}  {:<26} {}\n", upper(c.Status), c.Name, c.Detail).c_str(), stdout);
    }
    // Left out of the -json form, where a trailing line of prose would break a parser.
    std::puts("not checked here: that the engine never reaches out to the network by itself; its memory and VRAM peaks");
  }
  return failed ? 1 : 0;
}

}  // namespace garnock
