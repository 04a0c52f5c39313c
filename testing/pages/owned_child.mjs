// Children of a test file that die with it. ctest ends a test that runs past its time-out
// with SIGKILL, which leaves no chance to stop what the file started: a core, a stand-in or
// a peer would stay behind, holding its port and its home, and run beside the next rounds.
// setpriv asks the kernel for SIGKILL when this process goes, then runs the program itself,
// so the child keeps its pid and the caller can stop it as before.
import { spawn } from 'node:child_process';

export function spawnOwned(command, args = [], options = {}) {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...args], options);
}
