/*
 * Checks the size texts, the walk's counting rules and the guard's call schedule on small real
 * folders. The guard tests depend on the exact number of calls made, so adding or removing one
 * shifts which call measures.
 */
#include "agent/cell/guard.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace agent {
namespace {

TEST(Guard, SizeText) {
  EXPECT_EQ(size(int64_t(1) << 30), "1.0 GiB");
  // 1,073,641,824 bytes is just under 1 GiB, so it stays in MiB: 1023.9.
  EXPECT_EQ(size((int64_t(1) << 30) - 100'000), "1023.9 MiB");
  EXPECT_EQ(size((1 << 20) - 1), "1048575 bytes");
  EXPECT_EQ(size(1 << 20), "1.0 MiB");
  EXPECT_EQ(size(int64_t(9) << 30), "9.0 GiB");
}

TEST(Guard, MeasureCountsEntriesAndRegularBytesOnly) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("large"), std::string(2 << 20, 'x'), 0644));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("ws/d/e")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("ws/d/f"), "12345", 0644));
  ASSERT_EQ(symlink(tmp.Path("large").c_str(), tmp.Path("ws/link").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), tmp.Path("ws/d/up").c_str()), 0);

  // The linked file holds 2 MiB, so following the link would pass this 1 MiB limit; following "up"
  // would lead back into the tree.
  Measurement m = measure(tmp.Path("ws"), 1 << 20, -1);
  EXPECT_EQ(m.bytes, 5) << "links add nothing and are not followed";
  EXPECT_EQ(m.entries, 5);  // d, d/e, d/f, d/up, link
  EXPECT_EQ(m.reason, "");

  EXPECT_EQ(measure(tmp.Path("ws"), 4, -1).reason, "the workspace is over its 4 bytes limit");
  EXPECT_EQ(measure(tmp.Path("ws"), -1, 4).reason, "the workspace holds more than 4 files and folders");
  // Zero is a real limit here, not a default, yet 0 entries are not more than 0.
  Measurement missing = measure(tmp.Path("nope"), 0, 0);
  EXPECT_EQ(missing.entries, 0);
  EXPECT_EQ(missing.reason, "");
}

TEST(Guard, BaselineOnTheFirstCallThenEveryThirdCall) {
  base::fs::TempDir ws;
  ASSERT_TRUE(base::fs::WriteAtomic(ws.Path("a"), std::string(20, 'x'), 0644));
  Guard g = WorkspaceLimits{.MaxBytes = 10, .MaxFiles = -1}.guard(ws.path());
  ASSERT_TRUE(g);
  EXPECT_EQ(g(), "") << "call 1 takes the baseline: 20 bytes are allowed to stay";
  EXPECT_EQ(g(), "") << "call 2 measures: at the baseline";
  // Makes 21 bytes, one over the baseline, but only call 5 sees it.
  ASSERT_TRUE(base::fs::WriteAtomic(ws.Path("b"), "y", 0644));
  EXPECT_EQ(g(), "");
  EXPECT_EQ(g(), "") << "calls 3 and 4 do not measure";
  EXPECT_EQ(g(), "the workspace is over its 20 bytes limit") << "call 5 does";

  WorkspaceLimits off{.MaxBytes = -1, .MaxFiles = -1, .MinFree = -1};
  EXPECT_FALSE(off.guard(ws.path()));
  // MinFree at 0 is enough to get a guard, though one that measures nothing.
  Guard never = WorkspaceLimits{.MaxBytes = -1, .MaxFiles = -1, .MinFree = 0}.guard(ws.path());
  ASSERT_TRUE(never);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(never(), "");
  Guard bytesOff = WorkspaceLimits{.MaxBytes = -1}.guard(ws.path());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bytesOff(), "") << "200,000 entries allowed, bytes unlimited";
}

}  // namespace
}  // namespace agent
