// What the local store, the shared-folder remote and the merge share: the folder layout of
// sealed chunks and log files, and the walk over a workspace.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sync/botsync.h"
#include "base/error.h"
#include "base/fs_root.h"

namespace agent::botsync_internal {

// "invalid cipher hash length", "invalid cipher hash hex".
base::Result<void> checkCipherHash(std::string_view hash);
// "chunks/ab/abcd….enc" under `dir`; the hash must have passed checkCipherHash.
std::string chunkPath(std::string_view dir, std::string_view hash);
// A regular file (not a folder) stands at the path.
bool isRegularFile(const std::string& path);
// Creates "chunks" and "log" under `dir`.
base::Result<void> makeLayout(const std::string& dir);
// What a chunk is written under before it takes its name.
inline constexpr const char* kChunkTempPrefix = ".tmp-";
// Writes `bytes` whole and durably under `path`, its two-character chunk folder created first.
base::Result<void> writeChunkFile(const std::string& path, std::string_view bytes);
// The entries of `dir`/log with a Seq above `after`, in replay order. Names not ending in
// ".enc", folders and files whose JSON does not decode are left out; a file that cannot be
// read fails the listing unless `skipUnreadable`.
base::Result<std::vector<SealedLogEntry>> listLogFolder(const std::string& dir, uint64_t after, bool skipUnreadable);
// Writes the entry under "log/" + logFileName; with `keepExisting` a file already there is
// left alone.
base::Result<void> writeLogFile(const std::string& dir, const SealedLogEntry& e, bool keepExisting);

// Every regular file under the workspace, found without following a link: each entry is
// checked through the handle, opened with O_NOFOLLOW | O_NONBLOCK and checked again on the
// descriptor, so a FIFO, socket, device or link is never read, even one swapped in between.
// `visit` gets the slash path, the open file and its status. Entries that vanish while the
// walk runs are left out. With `strict`, any other failure (also one of `visit`) ends the
// walk with that error; otherwise the entry is left out and the walk goes on.
using WalkVisit = std::function<base::Result<void>(const std::string& rel, base::fs::File& f, const struct stat& st)>;
base::Result<void> walkWorkspace(const base::fs::Root& root, bool strict, const WalkVisit& visit);

// Reads the file from its start in blocks of kSyncBlockSize (every one full but the last),
// through `buf`, handing each to `block` when set; the SHA-256 of all of it.
using BlockFunc = std::function<base::Result<void>(std::string_view)>;
base::Result<std::string> readBlocks(base::fs::File& f, std::string& buf, const BlockFunc& block);

// The SHA-256 (lower-case hex) of every regular file, for the merge; failures count as absent.
std::map<std::string, std::string> hashWorkspace(const base::fs::Root& root);

}  // namespace agent::botsync_internal
