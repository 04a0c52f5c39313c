/*
 * Checks the speed reader on bodies held in memory and the runner's speed file in a temporary
 * folder. The fake body records its closing in a flag owned by the test, since the reader takes
 * ownership of the body itself. The file tests flush before reading, because the write happens on
 * another thread.
 */
#include "client/engines/speed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/engines/local_runner.h"

namespace client {
namespace {

// A body that hands out its bytes in pieces of at most `piece`.
class memoryBody : public answerBody {
 public:
  memoryBody(std::string data, size_t piece, bool* closed) : data_(std::move(data)), piece_(piece), closed_(closed) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Once all the data is handed out the remainder is 0, and so is the result, which the reader
    // takes as the end of the body.
    n = std::min({n, piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  void Close() override { *closed_ = true; }

 private:
  std::string data_;
  size_t piece_, at_ = 0;
  bool* closed_;
};

// The space after the colon and the closing "[DONE]" event make the parser find a report that is
// neither tightly packed nor the last thing in the body.
std::string stream(double tps) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
         "data: {\"choices\":[],\"timings\":{\"predicted_n\":2,\"predicted_per_second\": " +
         nlohmann::json(tps).dump() + "}}\n\ndata: [DONE]\n\n";
}

TEST(LastTPS, TheLastReportCounts) {
  EXPECT_DOUBLE_EQ(lastTPS(stream(41.7)), 41.7);
  // Two reports with different spacing; the later one wins, and its exponent form 3e1 reads as 30.
  EXPECT_DOUBLE_EQ(lastTPS(R"({"predicted_per_second":12.5} {"predicted_per_second" :  3e1})"), 30);
  EXPECT_EQ(lastTPS(R"({"usage":{"completion_tokens":5}})"), 0);
  EXPECT_EQ(lastTPS(R"({"predicted_per_second":1.2.3})"), 0) << "a number that does not parse";
}

TEST(SpeedReader, PassesTheBodyUnchangedAndFinishesOnce) {
  struct Case {
    std::string name, body;
    double want;
  } cases[] = {
      {"streamed report", stream(41.7), 41.7},
      {"report in the last 2 KiB of 100 KiB", std::string(100 * 1024, 'x') + stream(9.5) + std::string(1500, ' '), 9.5},
      {"no report", "data: [DONE]\n\n", 0},
  };
  // In the 100 KiB case the tail is cut many times over. The report starts roughly 1550 bytes
  // before the end, so it stays within the 4096 bytes each cut keeps.
  for (const auto& c : cases) {
    bool closed = false;
    int calls = 0;
    // Starts at -1 so that a completion called with 0, as for the body with no report, differs
    // from one not called.
    double got = -1;
    speedReader r(std::make_unique<memoryBody>(c.body, 1000, &closed), [&](double tps) {
      ++calls;
      got = tps;
    });
    std::string out;
    char buf[700];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_EQ(out, c.body) << c.name;
    EXPECT_EQ(calls, 1) << c.name << ": the end of the stream finishes";
    r.Close();
    EXPECT_TRUE(closed);
    EXPECT_EQ(calls, 1) << c.name << ": and closing does not finish again";
    EXPECT_DOUBLE_EQ(got, c.want) << c.name;
  }
}

TEST(SpeedReader, ClosingEarlyFinishesWithWhatWasSeen) {
  bool closed = false;
  double got = -1;
  const std::string body = stream(20) + std::string(5000, 'x');
  speedReader r(std::make_unique<memoryBody>(body, 1 << 20, &closed), [&](double tps) { got = tps; });
  // One read of 256 bytes covers the report, which ends within the first 130. The 5000 bytes
  // behind it stay unread, so only Close can trigger the completion.
  char buf[256];
  ASSERT_TRUE(r.Read(buf, sizeof buf));
  r.Close();
  EXPECT_TRUE(closed);
  EXPECT_DOUBLE_EQ(got, 20);
}

TEST(LocalSpeed, RecordedInTheDataFolder) {
  base::fs::TempDir tmp;
  const std::string file = tmp.Path("local-speed.json");
  {
    LocalRunner r;
    r.Dir = tmp.path();
    EXPECT_EQ(r.Speed("a"), 0) << "no file yet";
    // Zero and negative speeds are dropped before anything is written.
    r.noteSpeed("a", 0);
    r.noteSpeed("a", -3);
    EXPECT_FALSE(base::fs::Exists(file)) << "no speed, no file";
    r.noteSpeed("b", 41.7);
    r.FlushSpeeds();
    EXPECT_EQ(*base::fs::ReadFile(file), "{\n  \"b\": 41.7\n}");
    r.noteSpeed("a", 12);
    r.noteSpeed("b", 40);
    r.FlushSpeeds();
    // Names come out sorted although "b" was noted first, and the newer 40 has replaced 41.7.
    EXPECT_EQ(*base::fs::ReadFile(file), "{\n  \"a\": 12,\n  \"b\": 40\n}");
  }
  LocalRunner again;
  again.Dir = tmp.path();
  EXPECT_EQ(again.Speed("a"), 12) << "kept across runs";
  EXPECT_EQ(again.Speed("b"), 40);

  ASSERT_TRUE(base::fs::WriteAtomic(file, "not json", 0644));
  // A fresh runner is needed, as `again` has already loaded its speeds and would not look at the
  // file a second time.
  LocalRunner broken;
  broken.Dir = tmp.path();
  EXPECT_EQ(broken.Speed("a"), 0) << "an unreadable file counts as empty";
}

}  // namespace
}  // namespace client
