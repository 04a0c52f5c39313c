// spool_crash_writer PATH SEED: opens the spool at PATH and applies the operations of
// Workload(SEED) until it is killed, reporting on standard output as it goes:
//   "b"    before Open (which replays and rewrites the file)
//   "o"    after Open
//   "rN"   operation N is about to start and will rewrite the file
//   "dN"   operation N has returned
// The crash test kills it at random points and checks what a reopen finds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "receipt/spool/testing/workload.h"

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) != ssize_t(l.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  using receipt::spool::Spool;
  using receipt::spool::testing::Blob;
  if (argc != 3) {
    std::fprintf(stderr, "usage: spool_crash_writer PATH SEED\n");
    return 2;
  }
  say("b");
  auto opened = Spool<Blob>::Open(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& spool = *opened->spool;
  say("o");
  // The writer mirrors the spool's count of superseded lines to announce its rewrites.
  std::unordered_set<std::string> live;
  spool.Range([&](const std::string& key, const Blob&) {
    live.insert(key);
    return true;
  });
  int64_t dead = 0;
  receipt::spool::testing::Workload work(std::strtoull(argv[2], nullptr, 10));
  for (uint64_t i = 0; i < 1'000'000; ++i) {
    auto op = work.Next();
    if (op.set) {
      if (!live.insert(op.key).second) ++dead;
    } else if (live.erase(op.key) != 0) {
      dead += 2;
    }
    bool rewrite = receipt::spool::CompactionDue(dead, live.size());
    if (rewrite) {
      say("r" + std::to_string(i));
      dead = 0;
    }
    auto r = op.set ? spool.Set(op.key, Blob{op.value}) : spool.Delete(op.key);
    if (!r) {
      std::fprintf(stderr, "op %llu: %s\n", (unsigned long long)i, r.error().message().c_str());
      return 1;
    }
    say("d" + std::to_string(i));
  }
  return 0;
}
