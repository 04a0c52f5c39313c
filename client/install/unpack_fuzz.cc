// libFuzzer target for the safe unpack's archive rules, on archives that libarchive's
// writer builds from the fuzzer's bytes: whatever names, links and top folders the
// entries carry, unpacking leaves nothing outside the destination, every link there names
// a plain name in its own folder, and every file there resolves inside it.
//
// Input: a byte for the container (bit 0: zip, else gzip-compressed tar; bit 7: the rest
// is the archive's own bytes), then entries separated by NUL bytes: a type ('f' file,
// 'l' symbolic link, 'h' hard link, 'd' folder), the name up to a line feed, and the
// content or the link's target.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "client/install/unpack.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

namespace fs = std::filesystem;

fs::path scratch() { return fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path(); }

// Writes the entries of `in` as an archive at `path`.
void build(const std::string& path, bool zip, std::string_view in) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
  while (!in.empty()) {
    const size_t end = std::min(in.find('\0'), in.size());
    std::string_view rec = in.substr(0, end);
    in.remove_prefix(std::min(end + 1, in.size()));
    if (rec.empty()) continue;
    const char type = rec[0];
    rec.remove_prefix(1);
    const size_t nl = std::min(rec.find('\n'), rec.size());
    const std::string name(rec.substr(0, nl));
    const std::string rest(rec.substr(std::min(nl + 1, rec.size())));
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_perm(e, 0755);
    switch (type) {
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, rest.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, rest.c_str());
        break;
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, la_int64_t(rest.size()));
    }
    if (archive_write_header(a, e) >= ARCHIVE_WARN && type != 'l' && type != 'h' && type != 'd') {
      (void)archive_write_data(a, rest.data(), rest.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Everything below `dest` keeps to the rules; aborts otherwise.
void check(const fs::path& root, const fs::path& dest) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path() != dest) std::abort();  // written beside the destination
  }
  const fs::path real = fs::canonical(dest);
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (fs::is_symlink(fs::symlink_status(p))) {
      const std::string target = fs::read_symlink(p).string();
      if (target.empty() || target == "." || target == ".." || target.find('/') != std::string::npos) std::abort();
      continue;
    }
    const std::string at = fs::weakly_canonical(p).string();
    if (at != real.string() && !at.starts_with(real.string() + "/")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const fs::path root = scratch() / ("unpack_fuzz." + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "in");
  const bool zip = data[0] & 1;
  const std::string archivePath = (root / "in" / (zip ? "a.zip" : "a.tar.gz")).string();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    std::ofstream(archivePath, std::ios::binary) << rest;
  } else {
    build(archivePath, zip, rest);
  }
  const fs::path box = root / "box", dest = box / "dest";
  fs::create_directories(box);
  (void)client::Unpack(archivePath, dest.string());
  if (fs::exists(dest)) check(box, dest);
  fs::remove_all(root);
  return 0;
}
