// The stages of a server-mode start, in the order the entry runs them: what one stage
// settles is handed to the next in `Startup`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "client/update/desktop_link.h"
#include "client/update/drain.h"
#include "client/core/flags.h"
#include "client/pages/page_listener.h"
#include "client/settings/store.h"
#include "client/system/folder_lock.h"

namespace client {

struct Startup {
  CoreFlags flags;
  std::string self;          // this program's file; empty when it cannot be found
  std::string data;          // the data folder
  std::unique_ptr<FolderLock> folder;     // held until the process ends
  std::optional<base::Error> folderError;  // why the folder could not be held
  Store* store = nullptr;   // opened once and never closed: it lives until the process ends
  std::string releasesBase;  // of a versioned install; empty otherwise

  // Desktop mode only.
  std::shared_ptr<DrainTracker> drain;
  std::shared_ptr<DesktopLink> link;
  base::Context stdinEnded;  // never ends outside desktop mode
  bool handover = false;     // a handover to this process was under way at the start

  // Settled by claimPagePort.
  std::unique_ptr<PageListener> listener;
  std::string page;  // "http://host:port/"
  std::string port;  // the port text
};

// Takes the data folder for this client. When another client holds it, hands over to that
// client as to one that owns the page's address: outside the desktop program its page is
// opened (unless "-no-browser") and 0 returned, with nothing written in the folder; inside
// it the page is announced and the folder waited for until it frees or standard input
// ends (0). Returns 1 when the holder names no page within 20 seconds, else -1, with
// `folder` or `folderError` filled in. The desktop link must exist already in desktop mode.
int holdDataFolder(Startup& s);

// Opens the page's listener, waiting out a handover, handing over to a running client or
// falling back to another port as the flags allow. Returns an exit code when the process
// must end here (0 after handing over, 1 when no address can be opened), else -1 with the
// listener, page and port filled in.
int claimPagePort(Startup& s);

// A start that finds its client already running says where that client's page is, on
// standard output, and opens it unless "-no-browser".
void showRunningClient(const Startup& s, const std::string& page);

// Wires the client, starts its background tasks, serves until asked to stop and shuts
// down in order. Returns the exit code.
int serve(Startup& s);

// The desktop program's own options for this client's data folder and address: "--data"
// with the folder when "-data" was given, "--listen" with the address unless it is the
// usual one.
std::vector<std::string> appArgs(const std::string& data, const std::string& listen);

}  // namespace client
