// fileserver_standin [-tls] [-ca-out FILE] [-port N] [-rate PATH=BYTES_PER_S ...] NAME=FILE ...
// Serves the named files as testing/fileserver/fileserver.h describes, prints its port as
// the first line and logs every request's path, Range and User-Agent to standard error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strconv.h"
#include "testing/fileserver/fileserver.h"

namespace {

// Always returns 1, so that main can report a failure and set the exit status in one statement.
int die(const std::string& msg) {
  std::fprintf(stderr, "fileserver_standin: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("fileserver_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& tls = fs.Bool("tls", false, "serve HTTPS under a fresh authority");
  auto& caOut = fs.String("ca-out", "", "`file` that receives the authority's certificate (PEM)");
  auto& rates = fs.String("rate", "", "comma-separated PATH=BYTES_PER_S paces");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  // Logs go to descriptor 2 because standard output carries the port line that a caller reads.
  base::log::Default().SetSink(base::log::FdSink(2));
  standin::FileServer srv({.tls = tls, .port = int(port)});
  if (!srv.ok()) return die("cannot listen");
  for (const auto& arg : fs.Args()) {
    // The split is at the first "=", so FILE may contain one but NAME may not; "=a.bin" has an
    // empty name and so sets the default file.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return die("want NAME=FILE, not " + arg);
    auto data = base::fs::ReadFile(arg.substr(eq + 1));
    if (!data) return die(data.error().message());
    srv.put(arg.substr(0, eq), std::move(*data));
  }
  // Takes one item per turn: "/file/a=1000,/file/b=500" gives "/file/a" at 1000, then "/file/b" at
  // 500. A trailing comma is harmless, but an empty item between two commas has no "=" and ends
  // the program.
  for (std::string_view rest = rates; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    size_t eq = item.find('=');
    auto n = eq == std::string_view::npos ? base::Result<int64_t>(base::Error("no =")) : base::ParseInt(item.substr(eq + 1));
    if (!n) return die("bad -rate " + std::string(item));
    srv.setRate(std::string(item.substr(0, eq)), *n);
  }
  if (!caOut.empty()) {
    if (auto ok = base::fs::WriteAtomic(caOut, srv.caPEM(), 0644); !ok) return die(ok.error().message());
  }
  srv.onRequest = [](const standin::FileServer::seen& s) {
    base::log::Info("request", {{"path", s.path}, {"range", s.range}, {"user_agent", s.userAgent}});
  };
  // Printed last, so whoever waits for this line finds the files, rates and certificate file in
  // place. The flush is needed because a piped stdout is buffered and the loop below never
  // returns.
  std::printf("%u\n", unsigned(srv.port()));
  std::fflush(stdout);
  for (;;) pause();
}
