// A loopback port for a child server that a script test starts on a port of its choosing,
// by the same rule and the same claims as free_port.h, so no C++ or script test of a
// parallel run is given it too: the port lies below the kernel's ephemeral range (no server
// listening on port 0 can be handed it between this check and the child's bind), and it is
// claimed with a socket of Linux's abstract namespace that this process holds until it ends.
import net from 'node:net';

const kFirst = 20000, kCount = 12000;
// A node's engine listens 1000 above the node's port.
const kFirstEnginePort = 21000;

const claims = [];

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// False when another process, or an earlier claim of this one, holds the port.
function claim(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    // A leading NUL names the socket in the abstract namespace: no file to leave behind.
    s.listen('\0tembra-test-port-' + port, () => {
      s.unref();  // the claim does not keep the process alive
      claims.push(s);
      resolve(true);
    });
  });
}

// A port that was free a moment ago and is now this process's.
export async function freePort() {
  for (let tries = 0; tries < 200; tries++) {
    const port = kFirst + Math.floor(Math.random() * kCount);
    if ((await bindable(port)) && (await claim(port))) return port;
  }
  throw new Error('no free port below the ephemeral range in 200 tries');
}

// A port for a node whose engine listens 1000 above it: both free and claimed.
export async function nodePortWithFreeEngine() {
  for (let tries = 0; tries < 50; tries++) {
    const engine = await freePort();
    if (engine >= kFirstEnginePort && (await bindable(engine - 1000)) && (await claim(engine - 1000))) return engine - 1000;
  }
  throw new Error('no free pair of ports 1000 apart in 50 tries');
}
