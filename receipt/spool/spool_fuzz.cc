// libFuzzer target for the spool's journal replay: a journal file of any bytes opens (or
// fails to read) without a crash, and the file it is rewritten to opens again to the same
// entries, and again after one more change.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "receipt/spool/spool.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

// The journal's rewrite syncs the file to disk; in memory that costs nothing.
std::filesystem::path scratch() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
}

using Times = receipt::spool::Spool<base::Time>;

std::map<std::string, base::Time> entries(const Times& s) {
  std::map<std::string, base::Time> out;
  s.Range([&](const std::string& k, const base::Time& v) {
    out[k] = v;
    return true;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = scratch() / ("spool_fuzz." + std::to_string(getpid()));
  const std::string path = dir + "/journal";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(path, std::ios::binary) << std::string_view(reinterpret_cast<const char*>(data), size);
  std::map<std::string, base::Time> first;
  {
    auto opened = Times::Open(path);
    if (!opened) {
      std::filesystem::remove_all(dir);
      return 0;
    }
    first = entries(*opened->spool);
    if (opened->values.size() != first.size()) std::abort();
  }
  {
    auto again = Times::Open(path);
    if (!again || entries(*again->spool) != first) std::abort();
    if (!again->spool->Set("fuzz", base::Time::Unix(1800000000))) std::abort();
    first["fuzz"] = base::Time::Unix(1800000000);
  }
  auto third = Times::Open(path);
  if (!third || entries(*third->spool) != first) std::abort();
  std::filesystem::remove_all(dir);
  return 0;
}
