// One HTTP request from a process of its own, for tests whose request must come from
// another user of this computer:
//
//   setpriv --reuid=65534 --regid=65534 --clear-groups http_probe POST http://127.0.0.1:P/x "X-Tamsel: 1"
//
// Prints the status, the answer's header fields one a line, an empty line and the body;
// exits 1 when no answer came, 2 on a wrong command line. "http_probe TCP 127.0.0.1:P"
// only opens a connection: exit 0 when it opened, 1 when not.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/http/client.h"
#include "base/http/dial.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_probe METHOD URL [Name: value]...\n       http_probe TCP HOST:PORT\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "TCP") {
    auto fd = base::http::DialTCP(base::Background(), argv[2], base::kSecond * 5, base::Duration());
    if (!fd) {
      std::fprintf(stderr, "%s\n", fd.error().message().c_str());
      return 1;
    }
    ::close(*fd);
    return 0;
  }
  base::http::ClientRequest req;
  req.method = argv[1];
  req.url = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string_view field = argv[i];
    const size_t colon = field.find(": ");
    if (colon == std::string_view::npos) {
      std::fprintf(stderr, "not a header field: %s\n", argv[i]);
      return 2;
    }
    req.header.Add(std::string(field.substr(0, colon)), std::string(field.substr(colon + 2)));
  }
  base::http::Client client;
  auto resp = client.Do(base::Background(), std::move(req));
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", resp->status());
  for (const auto& [name, value] : resp->header()) std::printf("%s: %s\n", name.c_str(), value.c_str());
  std::printf("\n%s", resp->ReadAll(1 << 20).value_or("").c_str());
  return 0;
}
