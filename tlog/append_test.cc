#include "tlog/append.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tlog/log_fixture.h"

namespace tlog {
namespace {

using testing::StandinLog;

// Note and Time are left empty: an empty note is dropped from the encoded body, while an empty
// time is still written as "time":"".
const Statement kAllow{.Type = "measurement-allow", .Name = "guest-v3", .Data = "ab12"};

TEST(Append, PostsToOneAppendWhateverTheTrailingSlashes) {
  StandinLog log({"-token", "s3cret", "-first", "7"});
  // The log counts up from its first index, so the three tails must get 7, 8 and 9.
  int64_t want = 7;
  for (const char* tail : {"", "/", "///"}) {
    auto index = Append(base::Context(), nullptr, log.url() + tail, "s3cret", kAllow);
    ASSERT_TRUE(index) << tail << ": " << index.error().message();
    EXPECT_EQ(*index, want++) << tail;
  }
  auto got = log.received();
  EXPECT_TRUE(got["stray"].empty()) << got["stray"];
  ASSERT_EQ(got["received"].size(), 3u);
  for (const auto& r : got["received"]) {
    EXPECT_EQ(r["target"], "/append");
    EXPECT_EQ(r["authorization"], "Bearer s3cret");
    EXPECT_EQ(r["content_type"], "application/json");
  }
}

TEST(Append, SendsEachStatementFormAsWritten) {
  struct Case {
    Statement statement;
    std::string body;
  } cases[] = {
      {kAllow, R"({"type":"measurement-allow","name":"guest-v3","data":"ab12","time":""})"},
      {{.Type = "measurement-revoke", .Data = "ab12"}, R"({"type":"measurement-revoke","data":"ab12","time":""})"},
      {{.Type = "bare"}, R"({"type":"bare","time":""})"},
      {{.Type = "t", .Name = "<a&b>", .Note = "why", .Time = "2026-12-15T06:00:00Z"},
       R"({"type":"t","name":"\u003ca\u0026b\u003e","note":"why","time":"2026-12-15T06:00:00Z"})"},
  };
  StandinLog log;
  for (const auto& c : cases) ASSERT_TRUE(Append(base::Context(), nullptr, log.url(), "tok", c.statement));
  auto got = log.received()["received"];
  ASSERT_EQ(got.size(), std::size(cases));
  // The statements were sent one after another, so request i belongs to case i.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i]["body"], cases[i].body) << i;
}

TEST(Append, ReadsTheIndexUnderEitherLetterCase) {
  for (const char* key : {"index", "Index"}) {
    // A new log for each spelling starts again at 41, and the second request through the same
    // client must get 42.
    StandinLog log({"-index-key", key, "-first", "41"});
    base::http::Client own;  // a caller's own client serves as well as the shared one
    for (int64_t want : {41, 42}) {
      auto index = Append(base::Context(), &own, log.url(), "", kAllow);
      ASSERT_TRUE(index) << key << ": " << index.error().message();
      EXPECT_EQ(*index, want) << key;
    }
  }
}

TEST(Append, AnEmptyTokenSendsABareBearer) {
  StandinLog log;
  ASSERT_TRUE(Append(base::Context(), nullptr, log.url(), "", kAllow));
  // The space after "Bearer" ends the header value, which the wire does not keep.
  EXPECT_EQ(log.received()["received"][0]["authorization"], "Bearer");
}

TEST(Append, OnlyOkCounts) {
  // Append cuts the body at 256 bytes before it trims: the 10 spaces use up part of that, which
  // leaves 246 of the 990 letters in the error.
  const std::string longBody = std::string(10, ' ') + std::string(990, 'x');
  // The 204 error ends in a space because the empty body still follows the separator. In the 200
  // rows, an object without the member, or a plain null, leaves the index at its default of 0.
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
    int64_t index = 0;
  } cases[] = {
      {204, "", "tlog: append: 204 No Content "},
      {201, R"({"index":5})", R"(tlog: append: 201 Created {"index":5})"},
      {202, "queued\n", "tlog: append: 202 Accepted queued"},
      {503, "  busy, try later \n", "tlog: append: 503 Service Unavailable busy, try later"},
      {500, longBody, "tlog: append: 500 Internal Server Error " + std::string(246, 'x')},
      {200, "null", "", 0},
      {200, R"({"other":1})", "", 0},
      {200, R"({"INDEX":9,"extra":[1]})", "", 9},
  };
  StandinLog log;
  for (const auto& c : cases) {
    log.answer(c.status, c.body);
    auto index = Append(base::Context(), nullptr, log.url(), "tok", kAllow);
    if (c.error.empty()) {
      ASSERT_TRUE(index) << c.status << " " << c.body << ": " << index.error().message();
      EXPECT_EQ(*index, c.index) << c.body;
    } else {
      ASSERT_FALSE(index) << c.status << " " << c.body;
      EXPECT_EQ(index.error().message(), c.error);
    }
  }
}

TEST(Append, A200ThatIsNotAnIndexIsAnError) {
  StandinLog log;
  // Unlike null, these fail to decode: a quoted number and a fraction are not taken as an integer,
  // and an array is not taken as the answer object.
  for (const char* body : {"not json", "", R"({"index":"3"})", R"({"index":1.5})", "[1]"}) {
    log.answer(200, body);
    auto index = Append(base::Context(), nullptr, log.url(), "tok", kAllow);
    EXPECT_FALSE(index) << body;
  }
}

TEST(Append, ARefusedTokenIsTheLogsError) {
  StandinLog log({"-token", "right"});
  auto index = Append(base::Context(), nullptr, log.url(), "wrong", kAllow);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "tlog: append: 401 Unauthorized unauthorized");
  // The error quotes the log's answer, and the token that was sent must not appear in it.
  EXPECT_EQ(index.error().message().find("wrong"), std::string::npos);
}

TEST(Append, AFailureToSendIsTheClientsError) {
  // Kept outside the block so that the address outlives the log, which is destroyed before Append
  // runs.
  std::string url;
  {
    StandinLog gone;
    url = gone.url();
  }
  auto index = Append(base::Context(), nullptr, url, "tok", kAllow);
  ASSERT_FALSE(index);
  EXPECT_NE(index.error().message().find("127.0.0.1"), std::string::npos) << index.error().message();
  // The prefix belongs to replies with a status other than 200; a failure to send is passed on
  // unchanged.
  EXPECT_EQ(index.error().message().find("tlog: append: "), std::string::npos);
}

TEST(Append, RunsOnSeveralThreadsAtOnce) {
  StandinLog log;
  constexpr int kThreads = 4, kEach = 5;
  // Sized before the threads start, so each one appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto index = Append(base::Context(), nullptr, log.url(), "tok", kAllow);
        // A failure is recorded as -1, which would become the smallest value and fail the check
        // for 0 below.
        got[t].push_back(index.value_or(-1));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 20 different whole numbers with 0 the smallest and 19 the largest must be exactly 0 to 19, so
  // no index was lost or given twice.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
}

}  // namespace
}  // namespace tlog
