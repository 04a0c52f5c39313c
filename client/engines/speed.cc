/*
 * Picks the generation speed out of the end of an answer and keeps the latest one per model, in
 * memory and in a JSON file. The reader collects a short tail while the body passes through, and
 * its completion can hand the parsed speed to noteSpeed. That updates the map and renders the file
 * text under mu_, then passes the text to a writer thread under speedFileMu_, so a slow disk does
 * not hold up users of the map. FlushSpeeds waits for that thread, and endSpeedWriter lets it
 * finish and joins it.
 */
#include "client/engines/speed.h"

#include <re2/re2.h>

#include <map>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/engines/engine_threads.h"
#include "client/engines/local_runner.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

// The timing report lies at the end of an answer; a tail this long always holds it.
constexpr size_t kTailMax = 8192;
// Cutting to half the limit spares an erase on each read: a tail of 8000 bytes that gains 700 is
// cut from 8700 to 4096, and the next cut comes only after another 4096 bytes have been exceeded.
constexpr size_t kTailKeep = 4096;

// Deliberately not destroyed, so a reader that finishes during program exit can still use it. The
// character class is loose and also takes "1.2.3"; lastTPS leaves the rejection to ParseFloat.
const RE2& speedPattern() {
  static const RE2* re = new RE2(R"re("predicted_per_second"\s*:\s*([0-9.eE+-]+))re");
  return *re;
}

}  // namespace

speedReader::speedReader(std::unique_ptr<answerBody> rc, std::function<void(double)> done)
    : rc_(std::move(rc)), done_(std::move(done)) {}

// The completion may run as late as this, so whatever it captures must outlive the reader, and it
// must not throw out of a destructor.
speedReader::~speedReader() { finish(); }

// A failed read does not finish: the completion then waits for Close or the destructor. Zero bytes
// mean the end of the body.
base::Result<size_t> speedReader::Read(char* buf, size_t n) {
  auto got = rc_->Read(buf, n);
  if (!got) return got;
  if (*got == 0) {
    finish();
    return got;
  }
  tail_.append(buf, *got);
  if (tail_.size() > kTailMax) tail_.erase(0, tail_.size() - kTailKeep);
  return got;
}

void speedReader::Close() {
  rc_->Close();
  finish();
}

void speedReader::finish() {
  std::call_once(once_, [this] {
    if (done_) done_(lastTPS(tail_));
  });
}

// Each match moves the input past itself, so the loop ends on the last report. If that one does
// not parse the result is 0, even when an earlier one was good.
double lastTPS(std::string_view bytes) {
  re2::StringPiece input(bytes.data(), bytes.size());
  re2::StringPiece number;
  std::string_view last;
  while (RE2::FindAndConsume(&input, speedPattern(), &number)) last = std::string_view(number.data(), number.size());
  if (last.empty()) return 0;
  auto v = base::ParseFloat(last);
  return v ? *v : 0;
}

void LocalRunner::loadSpeedsLocked() {
  if (speeds_) return;
  // Set before the file is read, so a missing or broken file counts as empty and is not read again
  // by this runner.
  speeds_.emplace();
  auto text = base::fs::ReadFile(base::fs::Join(Dir, "local-speed.json"));
  if (!text) return;
  auto j = base::json::ParseLoose(base::TrimSpace(*text));
  if (!j.is_object()) return;
  for (auto& [name, v] : j.items()) {
    if (v.is_number()) (*speeds_)[name] = v.get<double>();
    if (name == kThreadsMember) readThreadRecords(v, threadRecs_);
  }
}

// Needs mu_ held and the speeds loaded. Text and number are made under the same lock, so a higher
// number means a later state.
std::pair<std::string, uint64_t> LocalRunner::speedFileLocked() {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, v] : *speeds_) doc[name] = v;
  if (!threadRecs_.empty()) doc[std::string(kThreadsMember)] = threadRecordsJSON(threadRecs_);
  return {base::json::Indented(base::json::SortedObject(doc), "  "), ++speedSeq_};
}

void LocalRunner::writeSpeedFile(const std::string& text, uint64_t seq) {
  std::unique_lock lock(speedFileMu_);
  if (speedPending_ ? seq < speedPending_->second : seq < speedWritten_) return;
  // Replaces a text still waiting, so a burst of answers costs few disk writes.
  speedPending_.emplace(text, seq);
  if (!speedWriter_.joinable() && !speedWriterEnd_) {
    try {
      speedWriter_ = std::thread([this] { speedWriterLoop(); });
    } catch (const std::system_error&) {
    }
  }
  if (speedWriter_.joinable()) {
    // Both the writer and FlushSpeeds wait on this condition; waking just one could pick the wrong
    // waiter.
    speedFileCv_.notify_all();
    return;
  }
  // No writer (the runner is ending, or no thread could start): written here.
  auto pending = std::move(*speedPending_);
  speedPending_.reset();
  speedWritten_ = pending.second;
  lock.unlock();
  (void)writeFileAtomic(base::fs::Join(Dir, "local-speed.json"), pending.first, 0644);
}

void LocalRunner::speedWriterLoop() {
  std::unique_lock lock(speedFileMu_);
  for (;;) {
    speedFileCv_.wait(lock, [&] { return speedPending_ || speedWriterEnd_; });
    // Reached with nothing pending only when the end was asked for, so a last text is still
    // written first.
    if (!speedPending_) return;
    auto [text, seq] = std::move(*speedPending_);
    speedPending_.reset();
    // The pending slot is already empty during the write; without this flag FlushSpeeds would
    // return too early.
    speedWriting_ = true;
    lock.unlock();
    // Synced as every state file is; answers no longer wait for it.
    (void)writeFileAtomic(base::fs::Join(Dir, "local-speed.json"), text, 0644);
    lock.lock();
    speedWriting_ = false;
    speedWritten_ = seq;
    speedFileCv_.notify_all();
  }
}

void LocalRunner::FlushSpeeds() {
  std::unique_lock lock(speedFileMu_);
  // Without a joinable writer there may be nobody to signal, so the wait ends at once.
  speedFileCv_.wait(lock, [&] { return (!speedPending_ && !speedWriting_) || !speedWriter_.joinable(); });
}

void LocalRunner::endSpeedWriter() {
  std::thread writer;
  {
    std::lock_guard lock(speedFileMu_);
    speedWriterEnd_ = true;
    // Moved out so that the join happens without the lock, which the writer needs to finish;
    // joining with it held would deadlock.
    writer = std::move(speedWriter_);
    speedFileCv_.notify_all();
  }
  if (writer.joinable()) writer.join();  // it writes what is pending first
}

void LocalRunner::noteSpeed(const std::string& model, double tps) {
  // Written this way round to turn away NaN as well. A 0 from lastTPS means no usable report, and
  // the earlier speed then stays.
  if (!(tps > 0)) return;
  std::pair<std::string, uint64_t> file;
  {
    std::lock_guard lock(mu_);
    loadSpeedsLocked();
    (*speeds_)[model] = tps;
    file = speedFileLocked();
  }
  writeSpeedFile(file.first, file.second);
}

double LocalRunner::Speed(const std::string& model) {
  std::lock_guard lock(mu_);
  loadSpeedsLocked();
  auto it = speeds_->find(model);
  return it == speeds_->end() ? 0 : it->second;
}

}  // namespace client
