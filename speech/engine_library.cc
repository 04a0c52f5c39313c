#include "speech/engine_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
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

void ExitLibraryNotLoaded(const char* program, const std::string& error) {
  std::fprintf(stderr, "%s: cannot load %s: %s\n", program, kSpeechLibraryName, error.c_str());
  std::exit(1);
}

void ExitModelNotLoaded(const char* program, const std::string& modelDir, const std::string& thrown) {
  if (!thrown.empty()) std::fprintf(stderr, "%s\n", thrown.c_str());
  std::fprintf(stderr, "%s: cannot load the model in %s\n", program, modelDir.c_str());
  std::exit(1);
}

}  // namespace speech
