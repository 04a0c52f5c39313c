#include "base/http/server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/testing_helpers.h"

namespace base::http {
namespace {

using testing::RawConn;

TEST(Server, FramingOnTheWire) {
  Mux mux;
  mux.Handle("GET /small", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write("{\"ok\":true}\n");
  });
  mux.Handle("GET /stream", [](ResponseWriter& w, Request&) {
    (void)w.Write("one");
    (void)w.Flush();
    (void)w.Write("two");
  });
  mux.Handle("GET /trailer", [](ResponseWriter& w, Request&) {
    w.DeclareTrailer("X-Duvra-Usage");
    (void)w.Write("body");
    w.SetTrailer("X-Duvra-Usage", "12,34");
    w.SetTrailer("X-Undeclared", "no");
  });
  mux.Handle("GET /empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_NE(srv.port(), 0);

  RawConn c(srv.port());
  ASSERT_TRUE(c.ok());
  c.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(head.find("Date: "), std::string::npos);
  EXPECT_EQ(c.ReadUntil("\n"), "{\"ok\":true}\n");

  // The same connection serves the next requests (keep-alive), two of them pipelined.
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nHEAD /small HTTP/1.1\r\nHost: x\r\n\r\n");
  head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n");
  head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;  // HEAD: the length, no body

  c.Send("GET /trailer HTTP/1.1\r\nHost: x\r\n\r\n");
  head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Trailer: X-Duvra-Usage\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "4\r\nbody\r\n0\r\nX-Duvra-Usage: 12,34\r\n\r\n");

  c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;

  // HTTP/1.0 without keep-alive: answered, then closed.
  c.Send("GET /stream HTTP/1.0\r\n\r\n");
  std::string all = c.ReadAll();
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\nonetwo"), std::string::npos) << all;
}

TEST(Server, MalformedAndOversizedHeads) {
  Mux mux;
  mux.Handle("/", [](ResponseWriter& w, Request&) { (void)w.Write("hi"); });
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& tc : cases) {
    RawConn c(srv.port());
    c.Send(tc.request);
    std::string got = c.ReadAll();
    EXPECT_EQ(got.substr(0, tc.status.size()), tc.status) << got;
  }
}

// A field longer than the parser can hold (its 16-bit sizes) but within maxHeaderBytes,
// in the head or in a chunked body's trailer: the request is refused and the server
// keeps serving.
TEST(Server, LongFieldsAreRefusedAndTheServerGoesOn) {
  Mux mux;
  mux.Handle("GET /healthz", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  mux.Handle("POST /upload", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body ? "read" : "unreadable");
  });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string value(65534, 'a'), name(70000, 'n');
  struct Case {
    std::string request;
    std::string answer;  // start of the answer; empty: closed without one
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + value + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n" + name + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fits: " + value.substr(2) + "\r\n\r\n",
       "HTTP/1.1 200 "},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Trailer: " + value +
           "\r\n\r\n",
       ""},
  };
  for (const Case& tc : cases) {
    RawConn c(srv.port());
    c.Send(tc.request);
    std::string got = c.ReadAll();
    EXPECT_EQ(got.substr(0, tc.answer.size()), tc.answer) << got.substr(0, 200);
    if (tc.answer.empty()) {
      EXPECT_EQ(got, "");
    }
    RawConn next(srv.port());
    next.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(next.ReadUntil("ok").find("200 OK"), std::string::npos) << "still serving";
  }
}

// The head of a GET, padded with fields to `bytes`, without the blank line that ends it.
std::string unfinishedHead(size_t bytes) {
  std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (h.size() < bytes) h += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  return h;
}

// Waits until one of the connections has something to read or has closed; its index.
int firstReadable(std::vector<RawConn*> conns) {
  std::vector<pollfd> fds;
  for (RawConn* c : conns) fds.push_back({c->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 30'000) <= 0) return -1;
  for (size_t i = 0; i < fds.size(); i++) {
    if (fds[i].revents != 0) return int(i);
  }
  return -1;
}

// Unfinished large heads draw on one budget for the whole server: past it a head is
// refused with 503, while ordinary heads are still served and the budget comes back as
// heads finish or their connections end.
TEST(Server, LargeUnfinishedHeadsShareOneBudget) {
  Mux mux;
  mux.Handle("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  ServerOptions opts;
  opts.headBudget = 128 << 10;
  opts.headerTimeout = kSecond * 5;  // ends the connections when heads are not refused
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  RawConn alone(srv.port());
  alone.Send(unfinishedHead(400 << 10));  // within maxHeaderBytes, past the budget
  EXPECT_TRUE(alone.ReadAll().starts_with("HTTP/1.1 503 ")) << "one head past the budget";

  // Two that fit one at a time but not together: whichever passes the budget is refused,
  // the other goes on; a small head is served all the while.
  RawConn a(srv.port()), b(srv.port());
  a.Send(unfinishedHead(96 << 10));
  b.Send(unfinishedHead(96 << 10));
  RawConn small(srv.port());
  small.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(small.ReadUntil("ok").find("200 OK"), std::string::npos);
  int refused = firstReadable({&a, &b});
  ASSERT_NE(refused, -1) << "neither was refused";
  RawConn& gone = refused == 0 ? a : b;
  RawConn& kept = refused == 0 ? b : a;
  EXPECT_TRUE(gone.ReadAll().starts_with("HTTP/1.1 503 "));
  kept.Send("Connection: close\r\n\r\n");
  EXPECT_NE(kept.ReadAll().find("200 OK"), std::string::npos);

  // Both heads are done with (the kept one with its request, which closed the
  // connection): a large one fits again.
  RawConn again(srv.port());
  again.Send(unfinishedHead(120 << 10) + "\r\n");
  EXPECT_NE(again.ReadUntil("ok").find("200 OK"), std::string::npos);
}

// A body that trickles in is cut by its own deadline although each read makes progress
// within ioTimeout: 408 before any answer, a plain close after one has started. A body
// that keeps pace, and one that a slow handler reads long after it came, are not cut.
TEST(Server, RequestBodiesKeepPaceOrEnd) {
  std::atomic<int> failedReads{0};
  Mux mux;
  mux.Handle("POST /read", [&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(64 << 20);
    if (!body) {
      failedReads++;
      WriteError(w, "unreadable", 400);  // dropped: the server answered
      return;
    }
    (void)w.Write(fmt::format("got {}\n", body->size()));
  });
  mux.Handle("POST /slow", [&](ResponseWriter& w, Request& r) {
    // 40 KiB a second, slower than minBodyRate.
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    size_t got = 0;
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += *n;
      std::this_thread::sleep_until(start + std::chrono::microseconds(got * 1'000'000 / (40 << 10)));
    }
    (void)w.Write(fmt::format("got {}\n", got));
  });
  mux.Handle("POST /started", [&](ResponseWriter& w, Request& r) {
    (void)w.Write("started");
    (void)w.Flush();
    auto body = r.ReadBody(64 << 20);
    if (!body) failedReads++;
  });
  ServerOptions opts;
  opts.bodyTimeout = kMillisecond * 300;
  opts.minBodyRate = 256 << 10;
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  // Sends `head` with a first `piece`, then a piece every `every` until the server closes
  // the connection or `pieces` are out; what came back. The first piece goes with the head:
  // a sender thread that a loaded machine starts late would otherwise leave the body empty
  // past bodyTimeout, which the server rightly cuts.
  const auto send = [&](const std::string& head, const std::string& piece, int pieces, auto every) {
    RawConn c(srv.port());
    c.Send(head + piece);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 1; i < pieces && !stop; i++) {
        std::this_thread::sleep_for(every);
        c.Send(piece);
      }
      if (!stop) c.Send("0\r\n\r\n");
    });
    std::string got = c.ReadUntil("got ");
    got += c.ReadUntil("\n");
    stop = true;
    sender.join();
    return got;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };

  // A byte each 50 ms, for up to 10 s: cut after about 300 ms.
  std::string got = send("POST /read HTTP/1.1\r\nHost: x\r\n" + chunked, "1\r\nx\r\n", 200, ms(50));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_EQ(got.find("unreadable"), std::string::npos) << got;
  // The same with a length, read before the handler runs.
  got = send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n", "x", 200, ms(50));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
  // An answer under way is not replaced; the connection ends.
  got = send("POST /started HTTP/1.1\r\nHost: x\r\n" + chunked, "1\r\nx\r\n", 200, ms(50));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("started"), std::string::npos) << got;
  EXPECT_EQ(got.find("408"), std::string::npos) << got;

  // 64 KiB each 50 ms for a second: past bodyTimeout, at well over minBodyRate.
  const std::string piece = fmt::format("{:x}\r\n{}\r\n", 64 << 10, std::string(64 << 10, 'y'));
  got = send("POST /read HTTP/1.1\r\nHost: x\r\n" + chunked, piece, 20, ms(50));
  EXPECT_NE(got.find("got " + std::to_string(20 << 16)), std::string::npos) << got.substr(0, 200);
  // The whole body comes at once; the handler takes two seconds over it.
  RawConn c(srv.port());
  c.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 81920\r\n\r\n" + std::string(81920, 'z'));
  got = c.ReadUntil("got 81920");
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(failedReads, 2);
}

TEST(Server, RequestBodiesBoundedStreamedAndContinued) {
  Mux mux;
  mux.Handle("POST /bounded", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(10);
    if (!body) {
      WriteError(w, body.error().is(ErrBodyTooLarge) ? "request body too large" : body.error().message(),
                 body.error().is(ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    (void)w.Write("got " + *body);
  });
  mux.Handle("POST /pieces", [](ResponseWriter& w, Request& r) {
    std::string body;
    size_t largest = 0;
    char buf[4];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
      largest = std::max(largest, *n);
    }
    (void)w.Write(fmt::format("[{}] largest {}.", body, largest));
  });
  mux.Handle("POST /ignore", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  RawConn c(srv.port());
  c.Send("POST /bounded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(c.ReadUntil("got hello").find("got hello"), std::string::npos);
  c.Send("POST /bounded HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_NE(c.ReadUntil("large\n").find("413 Request Entity Too Large"), std::string::npos);
  // A chunked body over the limit is refused once it passes it.
  c.Send("POST /bounded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadUntil("large\n").find("413"), std::string::npos);
  // Read in pieces of the handler's buffer; a body the handler leaves is read away so the
  // connection goes on.
  c.Send("POST /pieces HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadUntil("largest 4.").find("[hello world] largest 4."), std::string::npos);
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(c.ReadUntil("ignored").find("ignored"), std::string::npos);
  c.Send("POST /bounded HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_NE(c.ReadUntil("got ok").find("got ok"), std::string::npos);
  // A small body that comes after its head, in pieces, reaches the handler whole, and
  // in the handler's own pieces.
  c.Send("POST /bounded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send("llo");
  EXPECT_NE(c.ReadUntil("got hello").find("got hello"), std::string::npos);
  c.Send("POST /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send(" world");
  EXPECT_NE(c.ReadUntil("largest 4.").find("[hello world] largest 4."), std::string::npos);

  // Expect: 100-continue is answered when the handler starts reading.
  RawConn e(srv.port());
  e.Send("POST /bounded HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(e.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  e.Send("abcd");
  EXPECT_NE(e.ReadUntil("got abcd").find("200 OK"), std::string::npos);
}

// Large bodies arrive in many socket reads, each handed to the handler as its buffer
// allows: chunk heads split across reads, the end of one body and the next request in
// one read, all come out whole and in order.
TEST(Server, LargeBodiesReachTheHandlerWhole) {
  Mux mux;
  mux.Handle("POST /sum", [](ResponseWriter& w, Request& r) {
    crypto::SHA256Stream hash;
    size_t total = 0;
    std::vector<char> buf(256 << 10);
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      hash.Write(std::string_view(buf.data(), *n));
      total += *n;
    }
    (void)w.Write(fmt::format("{} bytes {}.", total, HexEncode(hash.Sum())));
  });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  std::mt19937 rng(7);
  std::string body(3 << 20, '\0');
  for (char& ch : body) ch = char(rng());
  const std::string sum = fmt::format("{} bytes {}.", body.size(), HexEncode(crypto::SHA256(body)));
  std::string chunked = "POST /sum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size();) {
    const size_t k = std::min(body.size() - at, size_t(rng() % 70000 + 1));
    chunked += fmt::format("{:x}\r\n", k) + body.substr(at, k) + "\r\n";
    at += k;
  }
  chunked += "0\r\n\r\n";
  const std::string sized = fmt::format("POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()) + body;
  const std::string small = "POST /sum HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";

  RawConn c(srv.port());
  std::thread sender([&] { c.Send(chunked + sized + small); });
  EXPECT_NE(c.ReadUntil(sum).find("200 OK"), std::string::npos);
  EXPECT_NE(c.ReadUntil(sum).find("200 OK"), std::string::npos);
  const std::string abc = "3 bytes " + HexEncode(crypto::SHA256("abc")) + ".";
  EXPECT_NE(c.ReadUntil(abc).find(abc), std::string::npos);
  sender.join();
}

TEST(Server, TimeoutsEndStalledPeers) {
  std::promise<Result<void>> writeResult;
  Mux mux;
  mux.Handle("GET /flood", [&](ResponseWriter& w, Request&) {
    std::string chunk(1 << 20, 'x');
    for (;;) {
      auto ok = w.Write(chunk);
      if (!ok) {
        writeResult.set_value(ok);
        return;
      }
    }
  });
  ServerOptions opts;
  opts.headerTimeout = kMillisecond * 200;
  opts.ioTimeout = kMillisecond * 300;
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  RawConn slowHead(srv.port());
  slowHead.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(slowHead.Closed());  // the head did not arrive in time

  // A caller that stops reading: the handler's write fails instead of blocking forever.
  RawConn stalled(srv.port());
  int small = 4096;
  setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = writeResult.get_future().get();
  EXPECT_FALSE(r);
}

// A keep-alive connection moves between deadlines: the head's while a request comes in,
// the idle one between requests. Waiting between requests longer than the head's
// deadline keeps the connection; a head that then stalls ends it by the head's deadline
// although the idle one is far off; a connection left idle ends by the idle deadline; an
// answer too large for the socket's buffer has a write deadline that ends with the write.
TEST(Server, DeadlinesFollowTheConnectionsState) {
  Mux mux;
  mux.Handle("GET /", [](ResponseWriter& w, Request&) { (void)w.Write("done!"); });
  mux.Handle("GET /large", [](ResponseWriter& w, Request&) {
    (void)w.Write(std::string(8 << 20, 'x'));
    (void)w.Write("done!");
  });
  const auto roundTrip = [](RawConn& c) -> ::testing::AssertionResult {
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.ReadUntil("done!");
    if (got.find("200 OK") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the answer was \"" << got << "\"";
  };
  const auto serve = [&](Duration header, Duration idle, Duration io) {
    auto srv = std::make_unique<Server>(mux, ServerOptions{.headerTimeout = header, .idleTimeout = idle, .ioTimeout = io});
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    return srv;
  };

  auto head = serve(kMillisecond * 100, kSecond * 120, kSecond * 60);
  RawConn c(head->port());
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(roundTrip(c)) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // idle past the head's deadline
  }
  c.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(c.Closed());

  // Long enough that a reader starved by a loaded machine (the suite under stress runs
  // three tests per core) still keeps the write moving.
  auto write = serve(kSecond * 10, kSecond * 120, kSecond * 3);
  RawConn w(write->port());
  w.Send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string large = w.ReadUntil("done!");
  ASSERT_NE(large.find("200 OK"), std::string::npos);
  ASSERT_TRUE(large.ends_with("done!")) << "the large answer stopped after " << large.size() << " bytes";
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // idle past the write's deadline
  EXPECT_TRUE(roundTrip(w));

  auto idle = serve(kSecond * 120, kMillisecond * 100, kSecond * 60);
  RawConn d(idle->port());
  ASSERT_TRUE(roundTrip(d));
  EXPECT_TRUE(d.Closed());
}

// A handler that ends its answer early goes on working while the caller already has
// the whole answer and the connection serves its next request.
TEST(Server, AnswerEndedEarlyReachesTheCallerBeforeTheHandlerReturns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  Mux mux;
  mux.Handle("GET /early", [&](ResponseWriter& w, Request&) {
    (void)w.Write("done");
    EXPECT_TRUE(w.End());
    EXPECT_FALSE(w.Write("late"));
    released.wait();
    returned = true;
  });
  mux.Handle("GET /next", [](ResponseWriter& w, Request&) { (void)w.Write("next"); });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.port());
  c.Send("GET /early HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("done");
  EXPECT_NE(first.find("Content-Length: 4\r\n"), std::string::npos) << first;
  c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadUntil("next").find("200 OK"), std::string::npos);
  EXPECT_FALSE(returned);
  release.set_value();
}

TEST(Server, ContextEndsWhenCallerLeaves) {
  std::promise<void> entered, ended;
  Mux mux;
  mux.Handle("GET /wait", [&](ResponseWriter&, Request& r) {
    entered.set_value();
    r.context().Wait();
    ended.set_value();
  });
  Server srv(mux);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.port());
  c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().get();
  c.Close();
  ended.get_future().get();  // returns only because the context ended
}

TEST(Server, SuspendedLongPollsHoldNoThread) {
  // Far more waiting requests than worker threads: each suspends and is resumed later.
  constexpr int kPolls = 400;
  std::mutex mu;
  std::vector<Resumer> waiting;
  std::promise<void> allWaiting;
  Mux mux;
  mux.Handle("GET /poll", [&](ResponseWriter& w, Request&) {
    std::lock_guard lock(mu);
    waiting.push_back(w.Suspend());
    if (int(waiting.size()) == kPolls) allWaiting.set_value();
  });
  ServerOptions opts;
  opts.maxWorkers = 2;
  Server srv(mux, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kPolls; i++) {
    conns.push_back(std::make_unique<RawConn>(srv.port()));
    conns.back()->Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  allWaiting.get_future().get();
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < waiting.size(); i++) {
      if (i % 2 == 0) {
        waiting[i].Resume([i](ResponseWriter& w, Request&) { (void)w.Write("event " + std::to_string(i)); });
      }
    }
    waiting.clear();  // the odd ones end as they stand: an empty 200
  }
  int events = 0, empty = 0;
  for (auto& c : conns) {
    std::string head = c->ReadUntil("\r\n\r\n");
    ASSERT_NE(head.find("200 OK"), std::string::npos);
    if (head.find("Content-Length: 0\r\n") != std::string::npos) {
      empty++;
    } else {
      events += c->ReadUntil("event ").find("event ") != std::string::npos;
    }
  }
  EXPECT_EQ(events, kPolls / 2);
  EXPECT_EQ(empty, kPolls / 2);
}

TEST(Server, ShutdownLetsRequestsFinishWithinTheGrace) {
  std::promise<void> started;
  std::shared_future<void> startedF = started.get_future().share();
  std::promise<void> release;
  std::shared_future<void> releaseF = release.get_future().share();
  std::atomic<bool> sawCancel{false};
  Mux mux;
  mux.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    started.set_value();
    releaseF.wait();
    (void)w.Write("finished");
  });
  mux.Handle("GET /stuck", [&](ResponseWriter&, Request& r) {
    started.set_value();
    r.context().Wait();
    sawCancel = true;
  });
  {
    Server srv(mux);
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    RawConn idle(srv.port());
    RawConn busy(srv.port());
    busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    startedF.wait();
    std::thread t([&] {
      EXPECT_TRUE(idle.Closed());  // idle connections close at once
      release.set_value();
    });
    EXPECT_TRUE(srv.Shutdown(kSecond * 30));
    t.join();
    std::string got = busy.ReadAll();
    EXPECT_NE(got.find("finished"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_FALSE(RawConn(srv.port()).ok());  // no longer accepting
  }
  {
    started = std::promise<void>();
    Server srv(mux);
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    RawConn busy(srv.port());
    busy.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
    started.get_future().get();
    auto r = srv.Shutdown(kMillisecond * 50);
    EXPECT_FALSE(r);
    EXPECT_TRUE(sawCancel);
  }
}

TEST(Server, ListenErrors) {
  Server a([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b([](ResponseWriter&, Request&) {});
  auto r = b.Listen("127.0.0.1:" + std::to_string(a.port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("in use"), std::string::npos) << r.error().message();
  Server c([](ResponseWriter&, Request&) {});
  EXPECT_FALSE(c.Listen("127.0.0.1"));
}

}  // namespace
}  // namespace base::http
