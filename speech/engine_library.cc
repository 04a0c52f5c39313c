#include "speech/engine_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace speech {

std::string ProgramFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

void* OpenSpeechLibrary(const std::string& folder, std::string& error) {
  // A bare name would send the loader through the system's library path instead.
  if (folder.empty()) {
    error = "the program's own folder is unknown";
    return nullptr;
  }
  const std::string path = (std::filesystem::path(folder) / kSpeechLibraryName).string();
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : "unknown error";
  }
  return lib;
}

void* SymbolAddress(void* library, const char* name, std::string& error) {
  ::dlerror();
  void* sym = ::dlsym(library, name);
  if (sym == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : std::string("no symbol ") + name;
  }
  return sym;
}

}  // namespace speech
