/*
 * Plays the desktop program against a running DesktopLink over two pipes, and checks the line
 * parsers and writers on their own. The Link fixture writes into one pipe and reads the core's
 * lines from the other, while the link's reader task works in between at its own pace. A test
 * therefore waits for an answer line, joins the asking thread or calls settle() before it looks at
 * the view or at counters.
 */
#include "client/update/desktop_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace client {
namespace {

// A link between two pipes, with the test as the desktop program.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(toCore, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromCore, O_CLOEXEC), 0);
    link = NewDesktopLink(fromCore[1], tracker);
    ended = link->Read(toCore[0]);
  }
  // The order matters: closing the input lets the reader task finish, and only when its context
  // has ended are the descriptors it used closed.
  void TearDown() override {
    closeInput();
    ended.Wait();
    for (int fd : {toCore[0], fromCore[0], fromCore[1]}) ::close(fd);
  }

  // A pipe may take only part of the text at a time, hence the loop. The system call needs its
  // leading colons because this method hides it.
  void write(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(toCore[1], rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(size_t(n));
    }
  }
  void closeInput() {
    // The exchange leaves -1 behind, so TearDown can call this again after a test has closed the
    // input itself.
    if (toCore[1] >= 0) ::close(std::exchange(toCore[1], -1));
  }
  // Takes single bytes so that the following line stays in the pipe. It blocks when no line comes,
  // so call it only where one is due.
  std::string line() {
    std::string out;
    char c;
    while (::read(fromCore[0], &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
  // With a timeout of 0 this sees only what is in the pipe now. It proves something only once the
  // core is known to have written all it will.
  bool quiet() {
    pollfd p{fromCore[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Once the core answers a drain, every line before it has been acted on.
  void settle() {
    // The cancel first ends a drain that an earlier line may have begun, so the second line starts
    // a new one. The tracker must have no active work, or the answer would be "drain-busy"; it is
    // left draining afterwards.
    write("update-drain-cancel\nupdate-drain\n");
    EXPECT_EQ(line(), "drain-ready");
  }

  int toCore[2] = {-1, -1}, fromCore[2] = {-1, -1};
  std::shared_ptr<DrainTracker> tracker = NewDrainTracker();
  std::shared_ptr<DesktopLink> link;
  base::Context ended;
};

// Every case begins with the same filled view, so a replaced view and an untouched one both show.
// The number past 64 bits is 2 to the power of 64, one more than the largest that fits.
TEST_F(Link, StatusLinesReplaceTheViewOrChangeNothing) {
  struct Case {
    const char* what;
    std::string line;
    UpdateView want;
  };
  const UpdateView start{.Available = "1.0.0", .Notes = "n", .Staged = "0.9.0"};
  const Case cases[] = {
      {"a record replaces the whole view", R"(update-view {"available":"2.0.0"})", {.Available = "2.0.0"}},
      {"number 0 acts like update-view", R"(update-done 0 {"error":"offline"})", {.Error = "offline"}},
      {"an answer nobody waits for", R"(update-done 7 {"staged":"3.0.0"})", {.Staged = "3.0.0"}},
      {"blanks and a carriage return", "  update-view {\"available\":\"4.0.0\"} \r", {.Available = "4.0.0"}},
      {"a number that is not decimal", R"(update-done x {})", start},
      {"a signed number", R"(update-done +1 {})", start},
      {"a number past 64 bits", R"(update-done 18446744073709551616 {})", start},
      {"no record", "update-done 7", start},
      {"broken JSON", "update-view {", start},
      {"a member of the wrong type", R"(update-view {"available":3})", start},
      {"not an object", R"(update-view "x")", start},
      {"a capital keyword", R"(Update-view {"available":"5.0.0"})", start},
      {"a staged record without a version", R"(update-staged {"version":"","notes":"x"})", start},
      {"a staged version", R"(update-staged {"version":"1.2.0","notes":""})",
       {.Available = "1.0.0", .Notes = "n", .Staged = "1.2.0"}},
      {"staged notes", R"(update-staged {"version":"1.2.0","notes":"new"})",
       {.Available = "1.0.0", .Notes = "new", .Staged = "1.2.0"}},
  };
  for (const Case& c : cases) {
    link->Upd->set(0, start);
    write(c.line + "\n");
    settle();
    EXPECT_EQ(link->Upd->View(), c.want) << c.what;
  }
  // On an empty view the staged version also fills Available, which the cases above could not
  // show.
  link->Upd->set(0, {});
  write(R"(update-staged {"version":"1.2.0","notes":""})" "\n");
  settle();
  EXPECT_EQ(link->Upd->View(), (UpdateView{.Available = "1.2.0", .Staged = "1.2.0"})) << "on an empty view";
}

TEST_F(Link, DrainLinesAreWholeLinesOnly) {
  int starts = 0, cancels = 0;
  // The reader task is already running, but it looks at the callbacks only when a drain line
  // arrives, so they are set before the first write.
  link->OnDrainStart = [&] { starts++; };
  link->OnDrainCancel = [&] { cancels++; };
  write("  update-drain \r\n");
  EXPECT_EQ(line(), "drain-ready");
  EXPECT_EQ(starts, 1);
  // Each of these comes close to a real keyword. If one were taken for it, the counts below would
  // be higher or a further answer would be in the pipe.
  for (const char* ignored : {"Update-drain", "update-drain now", "update-drainx", "update-drain-cancel now"}) {
    write(std::string(ignored) + "\n");
  }
  settle();
  EXPECT_EQ(starts, 2) << "only the settling drain";
  EXPECT_EQ(cancels, 1) << "only the settling cancel";
  EXPECT_TRUE(quiet());
}

TEST_F(Link, ADrainWithWorkReportsBusyThenReadyOnce) {
  ASSERT_TRUE(tracker->Begin());
  ASSERT_TRUE(tracker->Begin());
  write("update-drain\n");
  EXPECT_EQ(line(), "drain-busy 2");
  // A drain admits no new work, so this Begin is refused and needs no End.
  EXPECT_FALSE(tracker->Begin());
  tracker->End();
  tracker->End();
  EXPECT_EQ(line(), "drain-ready");
  // The third End against two admitted Begins; it must not report the drain as ready again.
  tracker->End();
  // Lines come out in the order they were sent, so reading the marker first proves that no other
  // line was in front of it.
  link->Send({"marker"});
  EXPECT_EQ(line(), "marker") << "no second drain-ready";

  // Cancelled while busy: the old work ends without a drain-ready.
  write("update-drain-cancel\n");
  while (tracker->Draining()) std::this_thread::yield();
  // Begin is refused while a drain runs, and the cancel is handled on the reader task, so the test
  // had to wait for Draining() to turn false first.
  ASSERT_TRUE(tracker->Begin());
  write("update-drain\n");
  EXPECT_EQ(line(), "drain-busy 1");
  write("update-drain-cancel\n");
  while (tracker->Draining()) std::this_thread::yield();
  EXPECT_TRUE(tracker->Begin()) << "new work is admitted again";
  // Ends the new work and the old. The count reaches zero, but with the drain cancelled no line
  // goes out.
  tracker->End();
  tracker->End();
  link->Send({"marker"});
  EXPECT_EQ(line(), "marker");
}

TEST_F(Link, CoreUpdatedNamesOnlyARealVersion) {
  link->CoreUpdated("");
  link->CoreUpdated("0.5.0");
  EXPECT_EQ(line(), "core-updated 0.5.0");
  // CoreUpdated writes on the calling thread, so a line for the empty version would already be in
  // the pipe.
  EXPECT_TRUE(quiet());
}

TEST_F(Link, ALineTooLongEndsTheReadingButNotTheInput) {
  std::thread writer([&] {
    // Twice kMaxLine, so the reader gives up on this line well before its line feed.
    write(std::string(2 << 20, 'x'));
    write("\nupdate-drain\nupdate-view {\"available\":\"9\"}\n");
  });
  // The join returns only if somebody goes on emptying the pipe, which holds far less than 2 MiB
  // by default: the rest is read and dropped after the reader has given up.
  writer.join();
  // A false result means the 20 milliseconds passed with the context still running.
  EXPECT_FALSE(ended.Wait(base::kMillisecond * 20)) << "the core runs until its input ends";
  closeInput();
  ended.Wait();
  // The drain and the status record behind the long line were dropped too: no "drain-ready" came,
  // and the view is still empty.
  EXPECT_TRUE(quiet());
  EXPECT_EQ(link->Upd->View(), UpdateView{});
}

TEST_F(Link, TheLongestLineIsRead) {
  // The text before the notes has 22 bytes and the text behind them 2, so 1048552 letters make a
  // line of exactly 1048576 bytes, the longest allowed.
  write("update-view {\"notes\":\"" + std::string(kMaxLine - 22 - 2, 'n') + "\"}\n");
  settle();
  EXPECT_EQ(link->Upd->View().Notes.size(), kMaxLine - 24);
}

TEST_F(Link, ChecksAndInstallsAreAskedOfTheDesktopProgram) {
  base::Result<void> got = base::Ok();
  // Check blocks until its answer comes, so it runs on a thread of its own while the test answers.
  // The result is read only after the join.
  std::thread check([&] { got = link->Upd->Check(base::Background()); });
  EXPECT_EQ(line(), "update check 1");
  write(R"(update-done 1 {"available":"0.2.0"})" "\n");
  check.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(link->Upd->View(), UpdateView{.Available = "0.2.0"});

  struct Case {
    std::string answer, err;
  } installs[] = {
      {R"({"available":"0.2.0"})", "the app did not install the update"},
      {R"({"error":"the download failed"})", "the download failed"},
  };
  // The check above took number 1, and checks and installs share one counter.
  uint64_t n = 2;
  // Install fails on both answers, also on the one that carries no error.
  for (const Case& c : installs) {
    std::thread install([&] { got = link->Upd->Install(base::Background()); });
    EXPECT_EQ(line(), "update install " + std::to_string(n));
    write("update-done " + std::to_string(n) + " " + c.answer + "\n");
    install.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    n++;
  }

  std::thread failing([&] { got = link->Upd->Check(base::Background()); });
  EXPECT_EQ(line(), "update check 4");
  write(R"(update-done 4 {"error":"no feed answered"})" "\n");
  failing.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no feed answered");
}

TEST_F(Link, ARequestThatGaveUpIsOnlyAView) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<void> got = base::Ok();
  std::thread check([&, ctx = ctx] { got = link->Upd->Check(ctx); });
  // Reading the line first makes sure the request is registered and sent before it is cancelled.
  EXPECT_EQ(line(), "update check 1");
  cancel();
  check.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrCanceled));
  write(R"(update-done 1 {"available":"0.3.0"})" "\n");
  // No thread waits for this answer, so settle() is what tells that it has been acted on.
  settle();
  EXPECT_EQ(link->Upd->View(), UpdateView{.Available = "0.3.0"});
  // The next request has the next number, and its answer still reaches it.
  std::thread next([&] { got = link->Upd->Check(base::Background()); });
  // Numbers are not used twice, so a late answer to request 1 cannot wake request 2.
  EXPECT_EQ(line(), "update check 2");
  write(R"(update-done 2 {})" "\n");
  next.join();
  EXPECT_TRUE(got);
}

TEST(LineProtocol, CoreLinesAndTheDesktopProgramsLinesRoundTrip) {
  struct Case {
    std::string line;
    CoreLine::Kind kind;
    std::string text;
    uint64_t number;
  } cases[] = {
      {"page http://127.0.0.1:18650/", CoreLine::kPage, "http://127.0.0.1:18650/", 0},
      {"health-ok", CoreLine::kHealthOK, "", 0},
      {"drain-ready", CoreLine::kDrainReady, "", 0},
      {"drain-busy 3", CoreLine::kDrainBusy, "", 3},
      {"update install 4", CoreLine::kUpdate, "install", 4},
      {"core-updated 0.5.0", CoreLine::kCoreUpdated, "0.5.0", 0},
      {"update upgrade 4", CoreLine::kIgnored, "", 0},
      {"update check", CoreLine::kIgnored, "", 0},
      {"drain-busy many", CoreLine::kIgnored, "", 0},
      {"auto-update maybe", CoreLine::kIgnored, "", 0},
      {"Health-ok", CoreLine::kIgnored, "", 0},
  };
  for (const Case& c : cases) {
    CoreLine l = ParseCoreLine(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    // An ignored line must leave the fields alone as well: "update upgrade 4" gives neither its
    // word nor its number.
    EXPECT_EQ(l.text, c.text) << c.line;
    EXPECT_EQ(l.number, c.number) << c.line;
  }
  CoreLine off = ParseCoreLine("auto-update off");
  EXPECT_EQ(off.kind, CoreLine::kAutoUpdate);
  EXPECT_FALSE(off.on);
  CoreLine note = ParseCoreLine(R"(notify {"title":"Done","body":"a b"})");
  EXPECT_EQ(note.kind, CoreLine::kNotify);
  EXPECT_EQ(note.title + "|" + note.body, "Done|a b");

  const UpdateView v{.Available = "1.0", .Error = "x", .Successor = SuccessorView{.Name = "app", .Version = "2"}};
  // Empty members are left out of the record, here the notes and the staged version.
  EXPECT_EQ(UpdateDoneLine(5, v),
            R"(update-done 5 {"available":"1.0","error":"x","successor":{"name":"app","version":"2"}})");
  AppLine done = ParseAppLine(UpdateDoneLine(5, v));
  EXPECT_EQ(done.kind, AppLine::kDone);
  EXPECT_EQ(done.number, 5u);
  EXPECT_EQ(done.view, v);
  // A view with nothing in it still gives a record that decodes, so the line counts as a status
  // report and is not ignored.
  EXPECT_EQ(ParseAppLine(UpdateViewLine({})).kind, AppLine::kView);
  AppLine staged = ParseAppLine(UpdateStagedLine({.Version = "1.2.0", .Notes = ""}));
  EXPECT_EQ(staged.kind, AppLine::kStaged);
  EXPECT_EQ(staged.staged.Version, "1.2.0");
}

}  // namespace
}  // namespace client
