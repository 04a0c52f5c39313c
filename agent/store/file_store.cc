/*
 * Keeps blobs and named heads as files under one directory. A blob's name is derived from its
 * content, so it is written once and checked against its name when read; a head is a small
 * versioned record that changes only through a compare-and-swap. Names from callers are validated
 * before they become part of a path.
 */
#include "agent/store/file_store.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/store/head_lock.h"
#include "base/errno_text.h"
#include "base/fs.h"

namespace agent {

base::Result<void> writeAtomic(const std::string& path, std::string_view data) {
  return base::fs::WriteAtomic(path, data, 0600, ".tmp-");
}

base::Result<std::shared_ptr<FileStore>> NewFileStore(const std::string& dir) {
  for (const char* sub : {"blobs", "heads"}) {
    BASE_RETURN_IF_ERROR(base::fs::MkdirAll(base::fs::Join(dir, sub), 0700));
  }
  return std::make_shared<FileStore>(dir);
}

std::string FileStore::blobPath(std::string_view id) const {
  // The first two characters of the id name a subdirectory: an id starting "ab12" is stored under
  // `blobs/ab/`.
  return dir_ + "/blobs/" + std::string(id.substr(0, 2)) + "/" + std::string(id);
}

std::string FileStore::headPath(std::string_view name) const { return dir_ + "/heads/" + std::string(name); }

base::Result<std::string> FileStore::PutBlob(const base::Context&, std::string_view data) {
  std::string id = BlobID(data);
  std::string path = blobPath(id);
  struct stat st{};
  // A file under this id already stands for the same content, so nothing is rewritten. Any failure
  // of `stat` falls through to the write, which reports its own error.
  if (::stat(path.c_str(), &st) == 0) return id;
  BASE_RETURN_IF_ERROR(base::fs::MkdirAll(dir_ + "/blobs/" + id.substr(0, 2), 0700));
  BASE_RETURN_IF_ERROR(writeAtomic(path, data));
  return id;
}

base::Result<std::string> FileStore::GetBlob(const base::Context&, std::string_view id) {
  if (!ValidBlobID(id)) return BadBlobID(id);
  auto data = base::fs::ReadFile(blobPath(id));
  if (!data) {
    if (data.error().is(base::fs::ErrNotExist)) return ErrNotFound;
    return data.error();
  }
  if (BlobID(*data) != id) return base::Errorf("blob {} is corrupt", id);
  return data;
}

base::Result<bool> FileStore::HasBlob(const base::Context&, std::string_view id) {
  if (!ValidBlobID(id)) return BadBlobID(id);
  struct stat st{};
  if (::stat(blobPath(id).c_str(), &st) == 0) return true;
  // `errno` is saved at once, since building the message below may change it.
  const int err = errno;
  if (err == ENOENT) return false;
  return base::Errorf("stat {}: {}", blobPath(id), base::ErrnoText(err));
}

base::Result<void> FileStore::DeleteBlob(const base::Context&, std::string_view id) {
  if (!ValidBlobID(id)) return BadBlobID(id);
  auto ok = base::fs::Remove(blobPath(id));
  if (!ok && ok.error().is(base::fs::ErrNotExist)) return ErrNotFound;
  return ok;
}

base::Result<Head> FileStore::readHead(std::string_view name) const {
  auto text = base::fs::ReadFile(headPath(name));
  if (!text) {
    // A head that was never written reads as a default `Head`, which lets the first `CASHead` go
    // through the same comparison as later ones. A corrupt head is an error instead, so it cannot
    // pass for a missing one and be overwritten.
    if (text.error().is(base::fs::ErrNotExist)) return Head{};
    return text.error();
  }
  auto head = ParseHead(*text);
  if (!head) return base::Wrapf(head.error(), "head {} is corrupt: {}", name, head.error().message());
  return head;
}

base::Result<Head> FileStore::GetHead(const base::Context&, std::string_view name) {
  if (!ValidHeadName(name)) return BadHeadName(name);
  return readHead(name);
}

base::Result<uint64_t> FileStore::CASHead(const base::Context& ctx, std::string_view name, uint64_t prev,
                                          std::string_view data) {
  if (!ValidHeadName(name)) return BadHeadName(name);
  // The mutex and the head's lock are both taken before the read, so that comparing and writing
  // act as one step.
  std::lock_guard guard(mu_);
  auto lock = HeadLock::Take(ctx, headPath(name) + ".lock");
  if (!lock) return lock.error();
  auto current = readHead(name);
  if (!current) return current.error();
  // If the head is at version 4, a caller passing 4 writes version 5; a second caller still
  // passing 4 gets `ErrHeadMoved` and must read again.
  if (current->Version != prev) return ErrHeadMoved;
  Head next{prev + 1, std::string(data)};
  BASE_RETURN_IF_ERROR(writeAtomic(headPath(name), next.JSON()));
  return next.Version;
}

}  // namespace agent
