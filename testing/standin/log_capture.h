// Everything the process logs while a test runs, for the test to read; the log goes back to
// standard error when the capture ends.
//
//   standin::LogCapture logs;
//   ... run the code under test ...
//   EXPECT_NE(logs.text().find("moved"), std::string::npos);
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace standin {

class LogCapture {
 public:
  LogCapture() {
    base::log::Default().SetSink([this](std::string_view r) {
      std::lock_guard lock(mu_);
      text_ += r;
    });
  }
  ~LogCapture() { base::log::Default().SetSink(base::log::FdSink(2)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace standin
