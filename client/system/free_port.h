// A free TCP port on 127.0.0.1 for a child server to listen on (an engine, a helper).
//
// The port is free when it is handed out; the child binds it a moment later, so another
// program could take it in between, which the child's start then reports.
#pragma once

namespace client {

// The port the system assigns to a listener on "127.0.0.1:0", closed again at once;
// 18101 when no listener can be opened.
int freePort();

// Whether a listener on 127.0.0.1:port could be opened now (with SO_REUSEADDR, as
// servers open theirs).
bool portFree(int port);

}  // namespace client
