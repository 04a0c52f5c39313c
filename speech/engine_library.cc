#include "speech/engine_library.h"

#include <dlfcn.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace speech {
namespace {

// What the program says while a guard lives; set before `armed`, read after it.
std::string exitLine;
std::atomic<bool> armed{false};

// Whatever else the exit would still run belongs to a library in the middle of its create.
[[noreturn]] void exitRefused() {
  (void)!::write(STDERR_FILENO, exitLine.data(), exitLine.size());
  ::syscall(SYS_exit_group, 1);
  __builtin_unreachable();
}

void onLibraryExit() {
  if (armed.load()) exitRefused();
}

}  // namespace

LibraryExitGuard::LibraryExitGuard(const char* program, const std::string& modelDir) {
  static const bool registered = std::atexit(onLibraryExit) == 0;
  (void)registered;
  exitLine = std::string(program) + ": cannot load the model in " + modelDir + "\n";
  armed.store(true);
}

LibraryExitGuard::~LibraryExitGuard() { armed.store(false); }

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

// The library's _Exit calls land here: the programs export this definition
// (speech/CMakeLists.txt), so the dynamic linker binds the library's reference to it ahead
// of the C library's. Outside a guard it does what the C library's does.
extern "C" void _Exit(int status) noexcept {
  if (speech::armed.load()) speech::exitRefused();
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
