#include <gtest/gtest.h>

#include "garnock/records/records.h"

namespace garnock {
namespace {

// The rules that a node's own loader cannot break but a node's report can: the controller
// builds file names and assignments from it.
TEST(OwnModelCheck, AReportedFileMustBeABareFileName) {
  for (const char* file : {"", ".", "..", "a/m.gguf", "a\\m.gguf", "/m.gguf"}) {
    OwnModel m{.Name = "m", .File = file, .SHA256 = std::string(64, 'a'), .Size = 1};
    auto ok = m.check();
    ASSERT_FALSE(ok) << file;
    EXPECT_EQ(ok.error().message(), "model m: file must be a bare file name") << file;
  }
  OwnModel m{.Name = "m", .File = "m.gguf", .SHA256 = std::string(64, 'a'), .Size = 1};
  EXPECT_TRUE(m.check());
  m.SHA256 = std::string(64, 'A');
  EXPECT_FALSE(m.check()) << "a reported hash must already be lower case";
  m.SHA256 = std::string(64, 'a');
  m.Size = 0;
  EXPECT_EQ(m.check().error().message(), "model m: size missing");
}

}  // namespace
}  // namespace garnock
