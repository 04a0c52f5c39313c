/*
 * Checks redact on a table of inputs, then fileTail and tailBytes on a real file whose line
 * numbers show where each cut fell.
 */
#include "client/system/redact.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

TEST(Redact, HidesSecretsAndAddressesButNotLoopback) {
  struct Case {
    std::string in, out;
  };
  // Near misses sit beside the hits: "rc-abc" has three characters after the dash where the
  // pattern wants six, and the port stays after a hidden address.
  for (const Case& c : std::vector<Case>{
           {"Authorization: Bearer abcdefghij", "Authorization: [已隐去]"},
           {"key sk-tam-AbC_1-2 used", "key [已隐去] used"},
           {"code rc-abcdef and rc-abc", "code [已隐去] and rc-abc"},
           {"invite inv-12345678", "invite [已隐去]"},
           {"jwt eyJhbGc.eyJzdWIi.sig", "jwt [已隐去]"},
           {"GET /x?token=abc&y=2 password=\"p\"", "GET /x?[已隐去]&y=2 password=\"p\""},
           {"peer 192.168.1.20 and 10.0.0.5:443", "peer [已隐去] and [已隐去]:443"},
           {"listen 127.0.0.1:18650 on 0.0.0.0", "listen 127.0.0.1:18650 on 0.0.0.0"},
           {"v6 fe80:0:0:0:1:2:3:4 at 12:30:45", "v6 [已隐去] at 12:30:45"},
       }) {
    EXPECT_EQ(redact(c.in, {}), c.out) << c.in;
  }
  // The backslash folder must match in both spellings, and the empty one must be skipped.
  EXPECT_EQ(redact("/home/u/a and C:\\Users\\u\\b and C:/Users/u/c", {"/home/u", "C:\\Users\\u", ""}),
            "~/a and ~\\b and ~/c");
}

TEST(Redact, FileTail) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("log");
  EXPECT_EQ(fileTail(path, 65536, 40), "") << "no file";
  std::string text;
  for (int i = 0; i < 50; i++) text += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(base::fs::WriteAtomic(path, text + "\r\n\n"));
  std::string tail = fileTail(path, 65536, 40);
  EXPECT_TRUE(tail.starts_with("line 10\n")) << tail;
  EXPECT_TRUE(tail.ends_with("line 49")) << "no trailing line ends";
  EXPECT_EQ(fileTail(path, 65536, 2), "line 48\nline 49");
  // A cut first line is dropped.
  EXPECT_EQ(fileTail(path, 12, 40), "line 49");
  EXPECT_EQ(tailBytes(path, 14), "line 49\n\r\n\n");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "short\nlog\n"));
  EXPECT_EQ(fileTail(path, 65536, 40), "short\nlog") << "shorter than the limit: from its first line";
}

}  // namespace
}  // namespace client
