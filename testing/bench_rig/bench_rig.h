// A benchmark program ends what it started and removes what it wrote, whether it returns
// from main, calls exit, or is stopped by SIGINT, SIGTERM or SIGHUP.
//
// Install (first thing in main; the benchmark main does it) gives the run a temporary
// folder of its own as TMPDIR, so every base::fs::TempDir of the run and whatever its
// children put in the temporary folder land inside it, and makes the program the reaper of
// its orphaned descendants. At the end the children still running (with their process
// groups) are killed, the descendants they left behind too, and the folder is removed.
//
// Rigs that live for the whole run are kept instead of leaked, so that their destructors
// stop their servers and children in order before that sweep:
//
//   Rig& rig() {
//     static Rig& r = benchrig::Keep(new Rig());
//     return r;
//   }
#pragma once

#include <functional>
#include <memory>

namespace benchrig {

void Install();
// Destroys the kept rigs, the last kept first; main calls it once the benchmarks have run.
void Release();
// Runs `end` at Release.
void AtRelease(std::function<void()> end);

template <class T>
T& Keep(T* rig) {
  AtRelease([rig] { delete rig; });
  return *rig;
}

}  // namespace benchrig
