/*
 * Runs the client and the reverse proxy against servers started in the same process on loopback,
 * and checks what arrives at either end. The cases of the parameterized fixture run twice, through
 * curl and over the client's own HTTP/1.1 connections, so both ways must give the same statuses,
 * headers, error kinds and reuse of connections. Where timing matters, a handler blocks on a
 * promise that the test fulfils only after reading the first piece, so an answer held back by
 * buffering would hang instead of passing. What a server's handler captures by reference is
 * declared before that server, and so outlives it.
 */
#include "base/http/client.h"
#include "base/http/unreachable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/http/mux.h"
#include "base/http/reverse_proxy.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"
#include "testing/standin/closed_port.h"

namespace base::http {
namespace {

// Call it only once the server listens: the tests ask for port 0, so the system picks the number.
// `path` brings its own leading slash.
std::string url(const Server& s, std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", s.port(), path); }

// The cases that hold for both ways of sending plain http: through curl and over the
// client's own connections (plainWire).
class ClientBoth : public ::testing::TestWithParam<bool> {
 protected:
  // Overwrites plainWire in whatever options a test passes, so the parameter alone picks the way
  // of sending; the other fields, such as a 200 ms time-out, stay as given.
  ClientOptions options(ClientOptions o = {}) {
    o.plainWire = GetParam();
    return o;
  }
};
// Bool() runs each case with false and then true; the function below turns these into the name
// endings Curl and OwnWire, so a failure shows which way of sending broke.
INSTANTIATE_TEST_SUITE_P(Wire, ClientBoth, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnWire" : "Curl"; });

TEST_P(ClientBoth, PoolsConnectionsAndCarriesBodiesAndTrailers) {
  std::mutex mu;
  std::set<std::string> remotes;
  Mux mux;
  mux.Handle("/echo", [&](ResponseWriter& w, Request& r) {
    {
      // Held for the insert only, since reading the body below lasts as long as the upload does.
      std::lock_guard lock(mu);
      remotes.insert(r.remoteAddr());
    }
    // The 8 MiB limit leaves room for the 2 MiB upload. A failed read gives an empty echo and an
    // X-Sum of 0, which the checks below then report.
    auto body = r.ReadBody(8 << 20);
    w.header().Set("X-Method", r.method());
    w.header().Set("X-Length", std::to_string(r.contentLength()));
    w.header().Set("X-Expect", r.header().Get("Expect"));
    // The trailer is declared ahead of the body and gets its value after it, when the size is
    // known.
    w.DeclareTrailer("X-Sum");
    (void)w.Write(body ? *body : "");
    w.SetTrailer("X-Sum", std::to_string(body ? body->size() : 0));
  });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  Client client(options());

  for (int i = 0; i < 3; i++) {
    auto resp = client.Post(Background(), url(srv, "/echo"), "text/plain", "hello");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->header().Get("X-Method"), "POST");
    EXPECT_EQ(resp->header().Get("X-Length"), "5");
    // The body has to be read before the trailer is looked at, because trailer fields arrive
    // behind the last chunk. Reading to the end is also what lets the connection go back to the
    // pool for the next round.
    EXPECT_EQ(*resp->ReadAll(), "hello");
    EXPECT_EQ(resp->trailer().Get("X-Sum"), "5");
  }
  EXPECT_EQ(remotes.size(), 1u);  // one pooled connection served all three

  // A streamed upload of unknown length goes chunked; an upload of 2 MiB does not wait
  // for 100-continue.
  std::string big(2 << 20, 'z');
  size_t off = 0;
  ClientRequest req;
  req.method = "PUT";
  req.url = url(srv, "/echo");
  // Copies at most `n` bytes and moves `off` along. Once `off` reaches the size of `big`, `k` is
  // 0, which ends the upload. The client's own connections ask for 64 KiB at a time, so 2 MiB
  // takes 32 full pieces and one last call that answers 0.
  req.bodyReader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, big.size() - off);
    std::memcpy(buf, big.data() + off, k);
    off += k;
    return k;
  };
  auto resp = client.Do(Background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->header().Get("X-Method"), "PUT");
  // contentLength was left at -1, so the body went out chunked and the server knows no length for
  // it.
  EXPECT_EQ(resp->header().Get("X-Length"), "-1");
  EXPECT_EQ(resp->header().Get("X-Expect"), "");
  EXPECT_EQ(resp->ReadAll()->size(), big.size());
}

TEST(Client, FollowsRedirectsOnlyWhenAskedAndOnlyToWebAddresses) {
  Mux mux;
  mux.Handle("/hop/{n}", [](ResponseWriter& w, Request& r) {
    // Counts down to /end: /hop/2 leads to /hop/1, /hop/0 and then /end, so /hop/n costs n + 1
    // redirects.
    int n = std::stoi(r.PathValue("n"));
    w.header().Set("Location", n == 0 ? "/end" : "/hop/" + std::to_string(n - 1));
    w.WriteHeader(302);
    (void)w.Write("moved");
  });
  mux.Handle("/end", [](ResponseWriter& w, Request&) { (void)w.Write("arrived"); });
  mux.Handle("/ftp", [](ResponseWriter& w, Request&) {
    w.header().Set("Location", "ftp://127.0.0.1/x");
    w.WriteHeader(302);
  });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  // With maxRedirects at its default of 0, the 302 and its own body come back as the answer.
  Client plain;
  auto first = plain.Get(Background(), url(srv, "/hop/0"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), 302);
  EXPECT_EQ(*first->ReadAll(), "moved");

  Client following({.maxRedirects = 10});
  auto nine = following.Get(Background(), url(srv, "/hop/9"));  // ten redirects in all
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->status(), 200);
  EXPECT_EQ(*nine->ReadAll(), "arrived");
  // Eleven redirects, one above the limit of 10, so this is a transport error and not the last
  // 302.
  EXPECT_FALSE(following.Get(Background(), url(srv, "/hop/10")));
  // A single redirect, well within the limit: the ftp scheme alone makes it fail.
  EXPECT_FALSE(following.Get(Background(), url(srv, "/ftp")));

  // ReadUpTo stops at its limit and leaves the rest unread.
  auto again = following.Get(Background(), url(srv, "/end"));
  ASSERT_TRUE(again);
  std::string head;
  ASSERT_TRUE(again->ReadUpTo(head, 3));
  EXPECT_EQ(head, "arr");
  // The limit counts what this call adds, not the length of `head`: three bytes are there already,
  // and the remaining "ived" is appended to them.
  ASSERT_TRUE(again->ReadUpTo(head, 100));
  EXPECT_EQ(head, "arrived");
}

// A request that follows its own redirects, as a download from a hub does: the storage
// is another origin that gets the Range but never the hub's credentials.
TEST_P(ClientBoth, ARequestFollowsItsOwnRedirectsUnderItsRules) {
  Mux storeMux;
  // Sends back what it was asked with, so the test can see which headers and which method survived
  // the hop.
  storeMux.Handle("/blob", [](ResponseWriter& w, Request& r) {
    w.header().Set("X-Range", r.header().Get("Range"));
    w.header().Set("X-Auth", r.header().Get("Authorization"));
    w.header().Set("X-Method", r.method());
    (void)w.Write("bytes");
  });
  Server store(storeMux);
  ASSERT_TRUE(store.Listen("127.0.0.1:0"));
  Mux hubMux;
  hubMux.Handle("/file", [&](ResponseWriter& w, Request&) {
    // The same address but another port, which makes the store a different origin from the hub.
    w.header().Set("Location", url(store, "/blob"));
    w.WriteHeader(302);
  });
  hubMux.Handle("/here", [](ResponseWriter& w, Request&) {
    w.header().Set("Location", "../mine");  // relative, on the same origin
    w.WriteHeader(307);
  });
  hubMux.Handle("/mine", [](ResponseWriter& w, Request& r) {
    w.header().Set("X-Auth", r.header().Get("Authorization"));
    (void)w.Write("mine");
  });
  hubMux.Handle("/posted", [&](ResponseWriter& w, Request&) {
    w.header().Set("Location", url(store, "/blob"));
    w.WriteHeader(303);
  });
  hubMux.Handle("/loop/{n}", [](ResponseWriter& w, Request& r) {
    // Each answer points to the next number, so the chain has no end and only the request's own
    // limit stops it.
    w.header().Set("Location", "/loop/" + std::to_string(std::stoi(r.PathValue("n")) + 1));
    w.WriteHeader(302);
  });
  Server hub(hubMux);
  ASSERT_TRUE(hub.Listen("127.0.0.1:0"));

  Client client(options());
  // Every request carries a Range and credentials, so each case can check which of them reach the
  // last hop. The client itself follows nothing; `follow` is the only thing that varies the
  // redirect rules.
  auto ask = [&](std::string path, ClientRequest::Follow follow, std::string method = "GET") {
    ClientRequest req{.method = method, .url = url(hub, path)};
    if (method == "POST") req.body = "form";
    req.header.Set("Range", "bytes=7-");
    req.header.Set("Authorization", "Bearer hub-token");
    req.follow = follow;
    return client.Do(Background(), std::move(req));
  };

  auto plain = ask("/file", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status(), 302) << "without asking, a redirect is the answer";

  // `http` must be set here because the test servers speak plain http; a hop to them is refused
  // otherwise.
  auto moved = ask("/file", {.max = 3, .http = true});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status(), 200);
  EXPECT_EQ(moved->header().Get("X-Range"), "bytes=7-");
  EXPECT_EQ(moved->header().Get("X-Auth"), "") << "credentials stay with the first origin";

  // A relative Location is resolved against the request's URL: "../mine" on /a/../here merges to
  // /a/../../mine, which reduces to /mine. The origin stays the hub, so the credentials go along.
  auto same = ask("/a/../here", {.max = 3, .http = true});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same->ReadAll(), "mine");
  EXPECT_EQ(same->header().Get("X-Auth"), "Bearer hub-token");

  // One hop is exactly what `max` allows. A 303 asks for the new address to be fetched with GET,
  // so the store must not see a POST.
  auto posted = ask("/posted", {.max = 1, .http = true}, "POST");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->header().Get("X-Method"), "GET");

  // `max` would allow three hops, so the refusal can only come from the http address.
  auto notHTTPS = ask("/file", {.max = 3});
  ASSERT_FALSE(notHTTPS);
  EXPECT_NE(notHTTPS.error().message().find("which is not https"), std::string::npos) << notHTTPS.error().message();
  EXPECT_TRUE(notHTTPS.error().is(ErrRedirectNotHTTPS)) << "a caller can word the refusal for a person";

  // The redirects to /loop/1 up to /loop/4 are followed; the one that /loop/4 answers with would
  // be the fifth, and fails.
  auto endless = ask("/loop/0", {.max = 4, .http = true});
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().message().find("stopped after 4 redirects"), std::string::npos) << endless.error().message();
  EXPECT_TRUE(endless.error().is(ErrTooManyRedirects));
  // The same error matches the specific kind and the general one, so a caller may test for either.
  EXPECT_TRUE(endless.error().is(ErrRedirect));
}

TEST_P(ClientBoth, StreamsTheAnswerAsItArrives) {
  std::promise<void> firstRead;
  std::shared_future<void> firstReadF = firstRead.get_future().share();
  Mux mux;
  mux.Handle("GET /stream", [&](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    (void)w.Flush();
    firstReadF.wait();  // the second piece only after the client has the first
    (void)w.Write("second");
  });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  Client client(options());
  auto resp = client.Get(Background(), url(srv, "/stream"));
  ASSERT_TRUE(resp);
  char buf[64];
  // Read returns as soon as some bytes are there: 5 here, without waiting to fill the 64.
  auto n = resp->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  // Must come before ReadAll, which waits for the end of an answer that the handler finishes only
  // after this.
  firstRead.set_value();
  EXPECT_EQ(*resp->ReadAll(), "second");
}

TEST_P(ClientBoth, FailuresNameTheRequest) {
  std::promise<void> release;
  std::shared_future<void> releaseF = release.get_future().share();
  Mux mux;
  mux.Handle("GET /hang", [&](ResponseWriter& w, Request& r) {
    // Holds the answer back until the request's context ends, so the client's limits run out
    // first.
    r.context().Wait();
    (void)w.Write("late");
  });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  ClientOptions fastOpts;
  fastOpts.timeout = kMillisecond * 200;
  Client fast(options(fastOpts));
  auto r = fast.Get(Background(), url(srv, "/hang"));
  ASSERT_FALSE(r);
  // Compares the whole text. The method is written "Get" because the name of the operation keeps
  // only its first letter in upper case.
  EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": timeout after 200ms", url(srv, "/hang")));

  // A per-request limit and a context that ends both stop the request.
  Client client(options());
  ClientRequest req;
  req.url = url(srv, "/hang");
  // The client has no time-out of its own, so this value alone ends the request.
  req.timeout = kMillisecond * 100;
  auto own = client.Do(Background(), req);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().is(ErrTimedOut)) << own.error().message();
  EXPECT_FALSE(own.error().is(ErrUnreachable)) << "the server took the request";
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 100);
  auto c = client.Get(ctx, url(srv, "/hang"));
  ASSERT_FALSE(c);
  // The wait is as long as in the case before, but the limit came from the context, and the error
  // kind tells the two apart.
  EXPECT_TRUE(c.error().is(ErrDeadlineExceeded)) << c.error().message();

  const standin::ClosedPort closed;
  const std::string dead = closed.url() + "/";
  auto d = client.Get(Background(), dead);
  ASSERT_FALSE(d);
  // Six is the length of Get, the space and the two quotes around the URL. The reason after them
  // is left to the error kinds below.
  EXPECT_EQ(d.error().message().substr(0, 6 + dead.size()), "Get \"" + dead + "\"");
  EXPECT_TRUE(d.error().is(ErrRefused)) << "nothing listens: " << d.error().message();
  // A refused connection also counts as unreachable, so a caller need not list each way of failing
  // to connect.
  EXPECT_TRUE(d.error().is(ErrUnreachable)) << d.error().message();
  // The .invalid top-level domain is reserved and never resolves.
  auto nowhere = client.Get(Background(), "http://nowhere.invalid/");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().is(ErrNoSuchHost)) << nowhere.error().message();
  EXPECT_TRUE(nowhere.error().is(ErrUnreachable)) << nowhere.error().message();
  EXPECT_FALSE(c.error().is(ErrUnreachable)) << "a server that took the request and kept quiet was reached";
}

// onSend tells a request that never left (nothing listens, the handshake fails or
// stalls) from one the server may have acted on (it broke off or answered late).
TEST_P(ClientBoth, SendHookRunsOnlyOnceTheRequestCanGoOut) {
  Mux mux;
  mux.Handle("GET /hang", [](ResponseWriter& w, Request& r) {
    r.context().Wait();
    (void)w.Write("late");
  });
  mux.Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const standin::ClosedPort closed;
  // Accepts and never answers: a TLS client waits for the server's hello in vain.
  int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into this backlog though accept is never called, so the TCP
  // connect succeeds and only the handshake stalls.
  ASSERT_EQ(listen(mute, 8), 0);
  // Fetches the port the system chose; it stays in network byte order, hence the ntohs in the
  // table.
  ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr*>(&a), &alen), 0);

  struct Case {
    std::string name, url;
    // `answered` is whether Do returns a response, `sent` whether the hook must have run. The slow
    // answer is the row where they differ: it fails, yet the server had the request.
    bool answered, sent;
  };
  for (const Case& c : std::vector<Case>{
           {"answered", url(srv, "/ok"), true, true},
           {"slow answer", url(srv, "/hang"), false, true},
           {"refused", closed.url() + "/", false, false},
           {"stalled handshake", fmt::format("https://127.0.0.1:{}/", ntohs(a.sin_port)), false, false},
           {"plain server under https", fmt::format("https://127.0.0.1:{}/ok", srv.port()), false, false},
       }) {
    // A new client for each row starts with an empty pool. On a reused connection that turned out
    // dead, the request could be sent a second time and the hook would run twice.
    Client client(options());
    ClientRequest req;
    req.url = c.url;
    // Ends the two rows that would otherwise wait forever, the slow answer and the stalled
    // handshake.
    req.timeout = kMillisecond * 300;
    int calls = 0;
    req.onSend = [&calls] { calls++; };
    auto resp = client.Do(Background(), req);
    EXPECT_EQ(bool(resp), c.answered) << c.name;
    EXPECT_EQ(calls, c.sent ? 1 : 0) << c.name;
  }
  close(mute);
}

TEST(Client, DialHookDecidesWhereConnectionsGo) {
  Mux mux;
  mux.Handle("GET /", [](ResponseWriter& w, Request& r) { (void)w.Write("host " + r.host()); });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::atomic<int> dials{0};
  std::string asked;
  ClientOptions opts;
  opts.dial = [&](const Context& ctx, std::string_view network, std::string_view address) -> Result<int> {
    dials++;
    asked = std::string(network) + " " + std::string(address);
    // Ignores the address it was asked for and connects to the local server; `asked` keeps the
    // original for the check below.
    return DialTCP(ctx, "127.0.0.1:" + std::to_string(srv.port()), kSecond, Duration());
  };
  Client client(opts);
  // A name that does not resolve: only the hook can reach it.
  for (int i = 0; i < 2; i++) {
    auto r = client.Get(Background(), "http://controller.invalid:4443/");
    ASSERT_TRUE(r) << r.error().message();
    // The Host header still comes from the URL, not from where the hook connected. Reading the
    // body to its end frees the connection for the second round.
    EXPECT_EQ(*r->ReadAll(), "host controller.invalid:4443");
  }
  EXPECT_EQ(asked, "tcp controller.invalid:4443");
  EXPECT_EQ(dials.load(), 1);  // the second request reused the connection

  ClientOptions failing;
  failing.dial = [](const Context&, std::string_view, std::string_view) -> Result<int> {
    return base::Error("no front reachable");
  };
  Client nowhere(failing);
  auto r = nowhere.Get(Background(), "http://controller.invalid:4443/");
  ASSERT_FALSE(r);
  // The hook's own words must come through unchanged behind the method and URL.
  EXPECT_EQ(r.error().message(), "Get \"http://controller.invalid:4443/\": no front reachable");
}

TEST_P(ClientBoth, LayersSeeEveryOutcomeAndIdleConnectionsCanBeDropped) {
  std::mutex mu;
  // In order of arrival, which the indexes below rely on: /a, /fail, /b, /slow, /d, /c.
  std::vector<std::string> remotes;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      remotes.push_back(r.remoteAddr());
    }
    if (r.path() == "/fail") return WriteError(w, "broken", 500);
    if (r.path() == "/slow") released.wait();
    (void)w.Write("ok");
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  Client client(options());
  std::vector<std::string> seen;  // path=status, or path=error
  // Needed because the layers run on the thread that sends, and /slow is sent from a second one.
  std::mutex seenMu;
  auto note = [&](std::string what) {
    std::lock_guard lock(seenMu);
    seen.push_back(std::move(what));
  };
  client.Use([&](const Context& ctx, ClientRequest r, const RoundTripFunc& next) {
    // Taken before the request is moved into `next`.
    std::string path = r.url.substr(r.url.rfind('/'));
    auto resp = next(ctx, std::move(r));
    note(path + "=" + (resp ? std::to_string(resp->status()) : "error"));
    return resp;
  });
  // Set later, so it wraps the layer above: "outer" is noted before the inner layer notes the
  // status.
  client.Use([&](const Context& ctx, ClientRequest r, const RoundTripFunc& next) {
    note("outer");
    return next(ctx, std::move(r));
  });

  // Reads the body so that the connection is idle again when the next request looks for one. A
  // transport error needs no handling here, as the layer has noted it.
  auto get = [&](std::string_view path) {
    auto r = client.Get(Background(), url(srv, path));
    if (r) (void)r->ReadAll();
  };
  get("/a");
  get("/fail");
  get("/b");
  {
    std::lock_guard lock(seenMu);
    // A 500 reaches the layer as a status; "error" would stand for a transport failure only.
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "/a=200", "outer", "/fail=500", "outer", "/b=200"}));
    seen.clear();
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(remotes.size(), 3u);
    EXPECT_EQ(remotes[0], remotes[2]) << "one pooled connection";
  }

  // A request in flight keeps its connection across the drop; the idle one goes.
  auto slow = std::async(std::launch::async, [&] {
    auto r = client.Get(Background(), url(srv, "/slow"));
    return r ? r->ReadAll() : Result<std::string>(r.error());
  });
  // Waits until the server has /slow in hand. Before that its connection might still be in the
  // pool, and /d could take it. The lock is dropped before each yield, so the handler can get in.
  for (;; std::this_thread::yield()) {
    std::lock_guard lock(mu);
    if (remotes.size() == 4) break;
  }
  get("/d");  // a second connection, idle afterwards
  client.CloseIdleConnections();
  get("/c");
  // Only after /c: released earlier, /slow could hand its connection back and /c might reuse it.
  release.set_value();
  auto slowBody = slow.get();
  ASSERT_TRUE(slowBody) << slowBody.error().message();
  EXPECT_EQ(*slowBody, "ok");
  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), 6u);
  EXPECT_NE(remotes[4], remotes[3]);
  EXPECT_NE(remotes[5], remotes[4]) << "the idle connection was dropped";
  EXPECT_NE(remotes[5], remotes[3]) << "the busy one is still busy";
}

TEST(ReverseProxy, StreamsFlushesAndForwardsTrailers) {
  std::promise<void> firstSeen;
  std::shared_future<void> firstSeenF = firstSeen.get_future().share();
  Mux upstream;
  upstream.Handle("/base/stream", [&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    // Names X-Hop as a header for this connection only, so the proxy has to drop it along with
    // Connection; the request below does the same in the other direction.
    w.header().Set("Connection", "X-Hop");
    w.header().Set("X-Hop", "secret");
    w.header().Set("X-Seen-Forwarded", r.header().Get("X-Forwarded-For"));
    w.header().Set("X-Seen-Query", r.rawQuery());
    w.header().Set("X-Seen-Hop", r.header().Get("X-Client-Hop"));
    w.DeclareTrailer("X-Duvra-Usage");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    firstSeenF.wait();  // the second piece is written only after the first arrived
    (void)w.Write("data: two\n\n");
    w.SetTrailer("X-Duvra-Usage", "3,4");
  });
  upstream.Handle("POST /base/upload", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(fmt::format("{} bytes, length {}", body ? body->size() : 0, r.contentLength()));
  });
  Server up(upstream);
  ASSERT_TRUE(up.Listen("127.0.0.1:0"));

  // The target brings a path and a query of its own: /stream?q=2 is asked upstream as /base/stream
  // with fixed=1&q=2.
  auto rp = ReverseProxy::New(fmt::format("http://127.0.0.1:{}/base?fixed=1", up.port()));
  ASSERT_TRUE(rp);
  Server front(*rp);
  ASSERT_TRUE(front.Listen("127.0.0.1:0"));

  Client client;
  ClientRequest req;
  req.url = url(front, "/stream?q=2");
  req.header.Set("Connection", "X-Client-Hop");
  req.header.Set("X-Client-Hop", "dropped");
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header().Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(resp->header().Has("X-Hop"));
  EXPECT_EQ(resp->header().Get("X-Seen-Forwarded"), "127.0.0.1");
  EXPECT_EQ(resp->header().Get("X-Seen-Query"), "fixed=1&q=2");
  EXPECT_EQ(resp->header().Get("X-Seen-Hop"), "");
  char buf[64];
  auto n = resp->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // Arrives while the upstream handler is still blocked, so the proxy must pass each piece on
  // without waiting for more.
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");
  firstSeen.set_value();
  EXPECT_EQ(*resp->ReadAll(), "data: two\n\n");
  EXPECT_EQ(resp->trailer().Get("X-Duvra-Usage"), "3,4");

  auto post = client.Post(Background(), url(front, "/upload"), "text/plain", std::string(100000, 'a'));
  ASSERT_TRUE(post);
  // The length reaches the upstream as 100000 and not as -1: the proxy keeps a known length
  // instead of sending the body chunked.
  EXPECT_EQ(*post->ReadAll(), "100000 bytes, length 100000");

  // A transport of the caller's own sends the request, after a rewrite saw it last.
  ReverseProxyOptions hooked;
  std::string sentURL, sentHost;
  // Runs after the proxy has added its own headers, so removing X-Forwarded-For here is final.
  hooked.rewrite = [](ClientRequest& out, const Request&) {
    out.header.Del("X-Forwarded-For");
    out.header.Set("Host", "gateway.example");
  };
  // Sees the request as the rewrite left it. It borrows `client`, which has to outlive the server
  // that uses this proxy.
  hooked.transport = [&](const Context& ctx, ClientRequest out) {
    sentURL = out.url;
    sentHost = out.header.Get("Host");
    EXPECT_FALSE(out.header.Has("X-Forwarded-For"));
    return client.Do(ctx, std::move(out));
  };
  auto rpHooked = ReverseProxy::New(fmt::format("http://127.0.0.1:{}/base", up.port()), hooked);
  Server hookedFront(*rpHooked);
  ASSERT_TRUE(hookedFront.Listen("127.0.0.1:0"));
  auto viaHook = client.Post(Background(), url(hookedFront, "/upload"), "text/plain", "abc");
  ASSERT_TRUE(viaHook) << viaHook.error().message();
  EXPECT_EQ(*viaHook->ReadAll(), "3 bytes, length 3");
  EXPECT_EQ(sentURL, fmt::format("http://127.0.0.1:{}/base/upload", up.port()));
  EXPECT_EQ(sentHost, "gateway.example");

  // An upstream that cannot be reached goes to the error handler.
  const standin::ClosedPort gone;
  ReverseProxyOptions rpOpts;
  rpOpts.errorHandler = [](ResponseWriter& w, Request&, const base::Error&) { WriteError(w, "engine unavailable", 503); };
  auto rp503 = ReverseProxy::New(gone.url(), rpOpts);
  auto r = NewRequest("GET", "/x");
  ResponseRecorder w(r.get());
  // Called directly with a recorder in place of a connection, so no front server is needed to see
  // what the error handler wrote.
  rp503->ServeHTTP(w, *r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "engine unavailable\n");
}

}  // namespace
}  // namespace base::http
