// The programs built on base::http::Server, started as they run: a request with one
// header field longer than the HTTP parser holds is refused with 431, and the program goes
// on answering. The client's page server, the plain controller, and the mutual-TLS
// controller (refused before any certificate is asked for).
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "core_support.h"
#include "garnock_program.h"
#include "pki/enroll.h"

namespace {

int status(base::http::Client& client, const std::string& url, const base::http::Header& header = {}) {
  base::http::ClientRequest req;
  req.url = url;
  req.header = header;
  auto resp = client.Do(base::Background(), std::move(req));
  if (!resp) return -1;
  (void)resp->ReadAll(1 << 20);
  return resp->status();
}

// A value of 65,534 bytes, then a name of 70,000: each refused, and `url` answers as it
// did before.
void refusesLongFieldsAndGoesOn(base::http::Client& client, const std::string& url) {
  const int before = status(client, url);
  ASSERT_GT(before, 0);
  base::http::Header value, name;
  value.Set("X-Long", std::string(65534, 'a'));
  name.Set(std::string(70000, 'n'), "v");
  for (const base::http::Header* h : {&value, &name}) {
    EXPECT_EQ(status(client, url, *h), 431);
    EXPECT_EQ(status(client, url), before) << "still answering";
  }
}

TEST(LongHeader, PageServerGoesOn) {
  base::fs::TempDir home;
  const int port = standin::FreePort();
  coretest::Core core(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(core.proc);
  EXPECT_TRUE(core.Line().starts_with("page "));
  EXPECT_EQ(core.Line(), "auto-update on");
  EXPECT_EQ(core.Line(), "health-ok");
  base::http::Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  refusesLongFieldsAndGoesOn(client, url);
  EXPECT_EQ(status(client, url), 200);
}

TEST(LongHeader, ControllersGoOn) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]"));
  {
    garnocktest::program plain(dir.path(), {"controller", "-catalog", "cat.json", "-listen", "127.0.0.1:0"});
    const std::string addr = plain.field("controller listening", "addr");
    ASSERT_FALSE(addr.empty()) << plain.output();
    base::http::Client client;
    refusesLongFieldsAndGoesOn(client, "http://" + addr + "/healthz");
  }
  garnocktest::program mtls(dir.path(), {"controller", "-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens",
                                         "operator=TOKEN", "-listen", "127.0.0.1:0"});
  const std::string addr = mtls.field("controller listening", "addr");
  ASSERT_FALSE(addr.empty()) << mtls.output();
  auto caPEM = base::fs::ReadFile(dir.Path("tls/ca.pem"));
  ASSERT_TRUE(caPEM);
  auto anonymous = pki::BootstrapClient(*caPEM);
  ASSERT_TRUE(anonymous);
  refusesLongFieldsAndGoesOn(**anonymous, "https://" + addr + "/v1/replica/status");
}

}  // namespace
