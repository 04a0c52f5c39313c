// Byte streams over files, for sealing, opening and hashing model files that are far too
// large to hold in memory. A Reader fills a caller's buffer piece by piece; a Writer takes
// each piece whole. File owns one descriptor and hands out both.
//
//   auto in = artifact::File::Open("m.gguf");
//   auto out = artifact::File::Create("m.smf", 0644, /*exclusive=*/true);
//   if (auto r = artifact::Encrypt(out->writer(), in->reader(), dek); !r) ...
//   if (auto r = out->Close(); !r) ...      // a close error is a write error
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace artifact {

// Puts up to `n` bytes into `buf` and returns how many; 0 only at the end of the input.
using Reader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Takes all of `data` or fails.
using Writer = std::function<base::Result<void>(std::string_view data)>;

// Fills `buf` as far as the input allows: fewer than `n` bytes only at the end of the input.
base::Result<size_t> ReadFull(const Reader& r, char* buf, size_t n);

class File {
 public:
  // For reading; "open PATH: ..." wrapping base::fs::ErrNotExist when it is missing.
  static base::Result<File> Open(const std::string& path);
  // For writing, with `mode` from the first byte. With `exclusive` an existing path fails
  // with base::fs::ErrExist and is left untouched; otherwise an existing file is emptied.
  static base::Result<File> Create(const std::string& path, mode_t mode, bool exclusive);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, ignoring errors; call Close to learn of them

  // Valid while this File lives and stays where it is (not moved from).
  Reader reader();
  Writer writer();
  // Flushes to disk and closes; a second call does nothing.
  base::Result<void> Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace artifact
