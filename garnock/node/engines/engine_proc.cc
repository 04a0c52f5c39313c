/*
 * Runs an engine as a child process and keeps the end of what it prints. startExec gives each
 * child two threads: one copies the output pipe into the tailBuffer, the other waits for the exit,
 * allows the copier up to a second to finish, and then sets the flag that Exited reads. The
 * destructor kills the child before joining both threads, since they use the object through a bare
 * pointer.
 */
#include "garnock/node/engines/engine_proc.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "pki/secret.h"

extern char** environ;

namespace garnock {

void tailBuffer::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  b_.append(bytes);
  // Drops the oldest bytes: with a max_ of 2048, 3000 held bytes lose their first 952.
  if (b_.size() > max_) b_.erase(0, b_.size() - max_);
}

std::string tailBuffer::text() const {
  std::string s;
  {
    // Copying under the lock keeps the trimming below from holding up the copier thread.
    std::lock_guard lock(mu_);
    s = b_;
  }
  const char* ws = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of(ws) - first + 1);
  size_t last = s.rfind('\n');
  // A last line of more than 298 bytes returns the whole text. Otherwise "one\ntwo\nthree" has
  // last at 7 and before at 3, which leaves "two\nthree".
  if (last == std::string::npos || s.size() - last - 1 > 298 || last == 0) return s;
  size_t before = s.rfind('\n', last - 1);
  if (before == std::string::npos) return s;
  return s.substr(before + 1);
}

execProc::~execProc() {
  Kill();
  if (copier_.joinable()) copier_.join();
  if (waiter_.joinable()) waiter_.join();
}

void execProc::Kill() {
  if (cmd_) (void)cmd_->Kill(SIGKILL);
}

base::Result<std::unique_ptr<execProc>> startExec(base::proc::Command cmd, size_t keep) {
  cmd.output = base::proc::Output::kCombined;
  cmd.parentDeathSignal = SIGKILL;
  auto started = base::proc::Start(cmd);
  if (!started) return started.error();
  std::unique_ptr<execProc> p(new execProc(keep));
  p->cmd_ = std::move(*started);
  // The threads keep this pointer; it stays valid when the unique_ptr is moved, because the object
  // itself does not move.
  execProc* self = p.get();
  self->copier_ = std::thread([self] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(self->cmd_->outputFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      self->out_.write(std::string_view(buf, size_t(n)));
    }
    // Setting the flag under the mutex keeps the waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(self->mu_);
    self->copied_ = true;
    self->copiedCv_.notify_all();
  });
  self->waiter_ = std::thread([self] {
    (void)self->cmd_->Wait();
    // Let the copier take what the program printed last, unless a child it left behind
    // still holds the output open.
    std::unique_lock lock(self->mu_);
    self->copiedCv_.wait_for(lock, std::chrono::seconds(1), [self] { return self->copied_; });
    self->done_.store(true);
  });
  return p;
}

std::vector<std::string> engineEnvironment(const std::vector<std::string>& extra) {
  const std::vector<std::string> secret = pki::SecretEnvironmentNames();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (std::find(secret.begin(), secret.end(), name) != secret.end()) continue;
    env.emplace_back(entry);
  }
  for (const std::string& entry : extra) {
    // The "=" is part of the prefix, so replacing "PATH" leaves "PATH_EXTRA=1" alone. Of two extra
    // entries with one name, the later stays.
    std::string prefix = entry.substr(0, entry.find('=')) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(entry);
  }
  return env;
}

}  // namespace garnock
