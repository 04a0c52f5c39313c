#include "receipt/spool/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "receipt/spool/testing/workload.h"

namespace receipt::spool {
namespace {

using testing::Blob;
using ::testing::HasSubstr;

using Content = std::map<std::string, std::string>;

Content contentOf(const Spool<Blob>& s) {
  Content c;
  s.Range([&](const std::string& k, const Blob& v) {
    c[k] = v.text;
    return true;
  });
  return c;
}

std::string readFile(const std::string& path) {
  auto r = base::fs::ReadFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

size_t lineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

std::string setLine(std::string_view key, std::string_view text) {
  return SetLine(key, Codec<Blob>::Encode(Blob{std::string(text)})) + "\n";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SpoolOpen, ReplaysJournalsAndRewritesThemClean) {
  struct Case {
    const char* name;
    std::string journal;
    Content want;
  };
  const std::vector<Case> cases = {
      {"torn last line dropped", setLine("a", "1") + setLine("b", "2") + R"({"op":"set","key":"c","v)",
       {{"a", "1"}, {"b", "2"}}},
      {"only a partial line", R"({"op":"set","key":"a","v":"1"})", {}},
      {"damaged line in the middle skipped",
       setLine("a", "1") + "not json\n" + R"({"op":"set","key":7,"v":"x"})" "\n" + setLine("b", "2"),
       {{"a", "1"}, {"b", "2"}}},
      {"set without a value or with null changes nothing",
       setLine("a", "1") + R"({"op":"set","key":"a"})" "\n" R"({"op":"set","key":"a","v":null})" "\n",
       {{"a", "1"}}},
      {"value of the wrong type is a damaged line", setLine("a", "1") + R"({"op":"set","key":"a","v":5})" "\n",
       {{"a", "1"}}},
      {"later lines win, del removes, blank lines skipped",
       setLine("a", "1") + "  \n\n" + setLine("a", "3") + setLine("b", "2") + DelLine("b") + "\n" +
           R"({"op":"what","key":"a","v":"9"})" "\n",
       {{"a", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::fs::TempDir dir;
    const std::string path = dir.Path("j");
    ASSERT_TRUE(base::fs::WriteAtomic(path, c.journal));
    auto opened = Spool<Blob>::Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(contentOf(*opened->spool), c.want);
    EXPECT_EQ(opened->values.size(), c.want.size());
    // The rewrite leaves exactly one complete "set" line per live entry.
    std::string after = readFile(path);
    EXPECT_EQ(lineCount(after), c.want.size());
    EXPECT_TRUE(after.empty() || after.back() == '\n');
    for (const auto& [k, v] : c.want) EXPECT_THAT(after, HasSubstr(setLine(k, v)));
    EXPECT_FALSE(base::fs::Exists(path + ".tmp"));
  }
}

TEST(SpoolOpen, MakesFolderAndFileOwnerOnly) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("a/b/charged");
  auto opened = Spool<base::Time>::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->spool->Len(), 0u);
  EXPECT_TRUE(opened->values.empty());
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Path("a")), 0700u);
  EXPECT_EQ(modeOf(dir.Path("a/b")), 0700u);
}

TEST(SpoolOpen, FailsWhenTheFileCannotBeRead) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("j")));
  EXPECT_FALSE(Spool<Blob>::Open(dir.Path("j")));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("file"), "x"));
  EXPECT_FALSE(Spool<Blob>::Open(dir.Path("file/j")));  // its folder is a file
}

TEST(Spool, TimesKeepNanosecondsInTheirLines) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("charged");
  const base::Time t = base::Time::Unix(1'780'000'000, 123'456'789);
  {
    auto opened = Spool<base::Time>::Open(path);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->spool->Set("req-1", t));
    ASSERT_TRUE(opened->spool->Set("req-2", base::Time::Unix(1'780'000'000)));
    ASSERT_TRUE(opened->spool->Delete("req-2"));
    EXPECT_EQ(readFile(path),
              "{\"op\":\"set\",\"key\":\"req-1\",\"v\":\"2026-05-28T20:26:40.123456789Z\"}\n"
              "{\"op\":\"set\",\"key\":\"req-2\",\"v\":\"2026-05-28T20:26:40Z\"}\n"
              "{\"op\":\"del\",\"key\":\"req-2\"}\n");
  }
  auto reopened = Spool<base::Time>::Open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->spool->Get("req-1"), t);
  EXPECT_EQ(reopened->spool->Get("req-2"), std::nullopt);
}

TEST(Spool, LinesPerChangeUntilTheNextRewrite) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("j");
  auto opened = Spool<Blob>::Open(path);
  ASSERT_TRUE(opened);
  auto& s = *opened->spool;
  ASSERT_TRUE(s.Set("a", Blob{"1"}));
  ASSERT_TRUE(s.Set("a", Blob{"2"}));
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_EQ(readFile(path), setLine("a", "1") + setLine("a", "2"));
  // Deleting a key that is not live writes nothing.
  ASSERT_TRUE(s.Delete("nope"));
  EXPECT_EQ(lineCount(readFile(path)), 2u);
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(Spool<Blob>::Open(path)->spool->Get("a"), Blob{"2"});
  EXPECT_EQ(readFile(path), setLine("a", "2"));
}

TEST(Spool, SetAllAppendsItsBatchInOrderAndCountsReplacedKeys) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("j");
  auto opened = Spool<Blob>::Open(path);
  ASSERT_TRUE(opened);
  auto& s = *opened->spool;
  ASSERT_TRUE(s.Set("a", Blob{"1"}));
  ASSERT_TRUE(s.SetAll({{"b", Blob{"2"}}, {"a", Blob{"3"}}, {"c", Blob{"4"}}}));
  EXPECT_EQ(readFile(path), setLine("a", "1") + setLine("b", "2") + setLine("a", "3") + setLine("c", "4"));
  EXPECT_EQ(s.Len(), 3u);
  ASSERT_TRUE(s.SetAll({}));
  EXPECT_EQ(lineCount(readFile(path)), 4u);
  ASSERT_TRUE(s.Close());
  // After Close the batch stays in memory only, like any change.
  ASSERT_TRUE(s.SetAll({{"d", Blob{"5"}}}));
  EXPECT_EQ(s.Get("d"), Blob{"5"});
  Content want = {{"a", "3"}, {"b", "2"}, {"c", "4"}};
  EXPECT_EQ(contentOf(*Spool<Blob>::Open(path)->spool), want);
}

TEST(Spool, HoldsAnswersForEachKeyAsGetDoes) {
  base::fs::TempDir dir;
  auto opened = Spool<Blob>::Open(dir.Path("j"));
  ASSERT_TRUE(opened);
  auto& s = *opened->spool;
  ASSERT_TRUE(s.SetAll({{"a", Blob{"1"}}, {"b", Blob{"2"}}, {"c", Blob{"3"}}}));
  ASSERT_TRUE(s.Delete("b"));
  const std::vector<std::string> keys = {"c", "b", "x", "a", "a", ""};
  std::vector<const std::string*> asked;
  for (const std::string& k : keys) asked.push_back(&k);
  const std::vector<bool> held = s.Holds(asked);
  ASSERT_EQ(held.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(held[i], s.Get(keys[i]).has_value()) << keys[i];
  EXPECT_EQ(held, (std::vector<bool>{true, false, false, true, true, false}));
  EXPECT_TRUE(s.Holds({}).empty());
}

TEST(Spool, DeleteAllWritesOneLinePerLiveKeyAndSkipsTheRest) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("j");
  auto opened = Spool<Blob>::Open(path);
  ASSERT_TRUE(opened);
  auto& s = *opened->spool;
  ASSERT_TRUE(s.SetAll({{"a", Blob{"1"}}, {"b", Blob{"2"}}, {"c", Blob{"3"}}}));
  const std::string before = readFile(path);
  ASSERT_TRUE(s.DeleteAll({"c", "nope", "a", "c"}));
  EXPECT_EQ(readFile(path), before + DelLine("c") + "\n" + DelLine("a") + "\n");
  ASSERT_TRUE(s.DeleteAll({"nope"}));
  EXPECT_EQ(lineCount(readFile(path)), 5u);
  ASSERT_TRUE(s.Close());
  Content want = {{"b", "2"}};
  EXPECT_EQ(contentOf(*Spool<Blob>::Open(path)->spool), want);
}

TEST(Spool, BatchesSyncedBesideDeletesAndRewritesKeepEveryChange) {
  // SetAll syncs after letting go of the spool, while other threads delete and the file
  // is rewritten under it: every change must still be in the file once all have returned.
  base::fs::TempDir dir;
  const std::string path = dir.Path("j");
  auto opened = Spool<Blob>::Open(path);
  ASSERT_TRUE(opened);
  auto& s = *opened->spool;
  constexpr int kThreads = 4, kBatches = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (int b = 0; b < kBatches; ++b) {
        const std::string k = std::to_string(t) + "." + std::to_string(b);
        EXPECT_TRUE(s.SetAll({{k + "a", Blob{"x"}}, {k + "b", Blob{"y"}}}));
        EXPECT_TRUE(s.Delete(k + "a"));  // enough dead lines for several rewrites
      }
    });
  }
  for (auto& t : threads) t.join();
  Content want;
  for (int t = 0; t < kThreads; ++t) {
    for (int b = 0; b < kBatches; ++b) want[std::to_string(t) + "." + std::to_string(b) + "b"] = "y";
  }
  EXPECT_EQ(contentOf(s), want);
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(contentOf(*Spool<Blob>::Open(path)->spool), want);
}

TEST(Spool, RewritesWhenDeadLinesExceedThousandAndTwiceTheLive) {
  base::fs::TempDir dir;
  {
    auto opened = Spool<Blob>::Open(dir.Path("empty"));
    ASSERT_TRUE(opened);
    auto& s = *opened->spool;
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(s.Set("k" + std::to_string(i), Blob{"v"}));
      ASSERT_TRUE(s.Delete("k" + std::to_string(i)));
    }
    EXPECT_EQ(lineCount(readFile(dir.Path("empty"))), 1000u);  // dead 1000: not yet
    ASSERT_TRUE(s.Set("last", Blob{"v"}));
    EXPECT_EQ(lineCount(readFile(dir.Path("empty"))), 1001u);
    ASSERT_TRUE(s.Delete("last"));  // dead 1002
    EXPECT_EQ(readFile(dir.Path("empty")), "");
  }
  {
    // With 600 live keys the rewrite waits for 1201 dead lines.
    auto opened = Spool<Blob>::Open(dir.Path("full"));
    ASSERT_TRUE(opened);
    auto& s = *opened->spool;
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(s.Set("k" + std::to_string(i), Blob{"v"}));
    for (int i = 0; i < 1200; ++i) ASSERT_TRUE(s.Set("k0", Blob{"w"}));
    EXPECT_EQ(lineCount(readFile(dir.Path("full"))), 1800u);
    ASSERT_TRUE(s.Set("k0", Blob{"x"}));
    EXPECT_EQ(lineCount(readFile(dir.Path("full"))), 600u);
    EXPECT_THAT(readFile(dir.Path("full")), HasSubstr(setLine("k0", "x")));
  }
}

TEST(Spool, MemoryOnlyWithAnEmptyPath) {
  base::fs::TempDir dir;
  auto opened = Spool<Blob>::Open("");
  ASSERT_TRUE(opened);
  auto& s = *opened->spool;
  EXPECT_EQ(s.path(), "");
  EXPECT_FALSE(s.durable());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(s.Set("k" + std::to_string(i % 3), Blob{"v"}));
  ASSERT_TRUE(s.Set("x", Blob{"1"}));
  ASSERT_TRUE(s.Delete("k0"));
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_EQ(s.Get("x"), Blob{"1"});
  int seen = 0;
  s.Range([&](const std::string&, const Blob&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(s.Close());
  EXPECT_TRUE(s.Set("y", Blob{"2"}));
  EXPECT_EQ(s.Get("y"), Blob{"2"});
}

// A change that cannot reach the file is an error, never a silent success; after Close the
// spool works in memory on purpose and says nothing.
TEST(Spool, ChangesWithoutAnOpenJournalAreNotDurable) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("j");
  auto opened = Spool<Blob>::Open(path);
  ASSERT_TRUE(opened);
  auto& s = *opened->spool;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(s.Set("k" + std::to_string(i), Blob{"v"}));
  EXPECT_TRUE(s.durable());
  // A folder where the journal was makes the next rewrite's rename fail.
  ASSERT_TRUE(base::fs::Remove(path));
  ASSERT_TRUE(base::fs::MkdirAll(path + "/blocker"));
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(s.Set("k0", Blob{"w"}));
  auto failed = s.Set("k0", Blob{"x"});  // dead 1201: the rewrite cannot rename
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("spool: rename"));
  EXPECT_FALSE(s.durable());
  // No rewrite is due for this one, and the journal is gone: kept in memory, refused.
  auto kept = s.Set("new", Blob{"n"});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().is(ErrNotDurable)) << kept.error().message();
  EXPECT_EQ(s.Get("new"), Blob{"n"});
  EXPECT_FALSE(s.Delete("k1"));
  EXPECT_TRUE(s.Delete("absent"));  // nothing changes, nothing to refuse

  // Once the path is free again the next due rewrite makes the spool durable.
  ASSERT_TRUE(base::fs::RemoveAll(path));
  ASSERT_TRUE(s.Delete("k2"));
  EXPECT_TRUE(s.durable());
  ASSERT_TRUE(s.Set("after", Blob{"a"}));
  auto back = Spool<Blob>::Open(path);
  ASSERT_TRUE(back);
  Content c = contentOf(*back->spool);
  EXPECT_EQ(c.count("k1"), 0u);
  EXPECT_EQ(c.count("k2"), 0u);
  EXPECT_EQ(c["new"], "n");
  EXPECT_EQ(c["after"], "a");
  EXPECT_EQ(c["k0"], "x");

  ASSERT_TRUE(s.Close());
  EXPECT_TRUE(s.Set("memory", Blob{"m"}));
  EXPECT_TRUE(s.Delete("after"));
}

// ---- Crash safety with a real writer process killed at random points ----

struct Killed {
  int64_t lastDone = -1;     // index of the last operation that returned
  bool duringRewrite = false;  // a rewrite's temporary file was left behind
};

// Starts the writer, kills it with SIGKILL when `killNow` says so for a line it printed (or
// at once when it never prints one), reaps it and reads everything it managed to print.
Killed runAndKill(const std::string& path, uint64_t seed,
                  const std::function<bool(const std::string& line)>& killNow) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    std::string s = std::to_string(seed);
    ::execl(SPOOL_CRASH_WRITER, SPOOL_CRASH_WRITER, path.c_str(), s.c_str(), nullptr);
    std::_Exit(127);
  }
  ::close(fds[1]);
  Killed k;
  std::string pending;
  bool killed = false;
  auto take = [&](const std::string& line) {
    if (!line.empty() && line[0] == 'd') k.lastDone = std::max<int64_t>(k.lastDone, std::stoll(line.substr(1)));
    if (!killed && killNow(line)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      take(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself: " << status;
  k.duringRewrite = base::fs::Exists(path + ".tmp");
  return k;
}

void applyOp(Content& c, const testing::Op& op) {
  if (op.set) {
    c[op.key] = op.value;
  } else {
    c.erase(op.key);
  }
}

// Every complete line of the journal is a journal object; at most the last may be torn.
void expectOnlyWholeLines(const std::string& text) {
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = base::json::Parse(std::string_view(text).substr(start, nl - start));
    ASSERT_TRUE(v && v->is_object()) << "damaged line at byte " << start;
  }
}

TEST(SpoolCrash, KilledWriterLeavesTheLastOrTheInFlightOperation) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("spool/j");
  std::mt19937_64 rng(20261215);
  Content expected;  // what the previous reopen found
  int rewriteKills = 0;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const uint64_t seed = 1000 + run;
    std::function<bool(const std::string&)> killNow;
    switch (run % 5) {
      case 0:  // in the middle of Open's replay and rewrite
        killNow = [](const std::string& l) { return l == "b"; };
        break;
      case 1:
      case 2: {  // as soon as a compacting operation starts
        int skip = int(rng() % 3);
        killNow = [skip](const std::string& l) mutable { return l[0] == 'r' && skip-- == 0; };
        break;
      }
      default: {  // after some thousands of operations
        int64_t after = int64_t(rng() % 4000);
        killNow = [after](const std::string& l) { return l[0] == 'd' && std::stoll(l.substr(1)) >= after; };
      }
    }
    Killed k = runAndKill(path, seed, killNow);
    rewriteKills += k.duringRewrite;

    std::string raw = readFile(path);
    expectOnlyWholeLines(raw);

    testing::Workload work(seed);
    Content done = expected;
    for (int64_t i = 0; i <= k.lastDone; ++i) applyOp(done, work.Next());
    Content inFlight = done;
    applyOp(inFlight, work.Next());

    auto opened = Spool<Blob>::Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    Content found = contentOf(*opened->spool);
    ASSERT_TRUE(found == done || found == inFlight)
        << "after operation " << k.lastDone << ": " << found.size() << " entries, want " << done.size()
        << " or " << inFlight.size();
    ASSERT_TRUE(opened->spool->Close());
    expected = found;
  }
  // The kills on a starting rewrite hit some of them while they ran; a rewrite moves a few
  // hundred kilobytes and syncs them, far longer than the kill takes to arrive.
  EXPECT_GT(rewriteKills, 0);
  EXPECT_GT(expected.size(), 0u);
}

}  // namespace
}  // namespace receipt::spool
