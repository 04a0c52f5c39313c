// Generation speed of local answers: every chat or completion answer of a llama.cpp
// server ends with a timing report whose "predicted_per_second" is its speed in tokens
// per second. The speed reader passes the body through unchanged, keeps only its last few
// KiB, and at the body's end (or when the caller closes it early) hands the last reported
// speed to its completion, exactly once. The runner keeps the latest speed per model in
// "local-speed.json" in the data folder (`noteSpeed`, `Speed` of LocalRunner).
//
//   auto body = std::make_unique<client::speedReader>(std::move(engineBody),
//       [&](double tps) { runner.noteSpeed(model, tps); runner.release(proc); });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/engines/local_answer.h"

namespace client {

class speedReader : public answerBody {
 public:
  speedReader(std::unique_ptr<answerBody> rc, std::function<void(double)> done);
  // Runs the completion when the caller never reached the end nor closed.
  ~speedReader() override;

  base::Result<size_t> Read(char* buf, size_t n) override;
  void Close() override;

 private:
  void finish();

  std::unique_ptr<answerBody> rc_;
  std::string tail_;
  std::once_flag once_;
  std::function<void(double)> done_;
};

// The last speed reported in `bytes`, 0 when there is none or it does not parse.
double lastTPS(std::string_view bytes);

}  // namespace client
