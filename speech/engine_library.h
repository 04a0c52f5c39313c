// Opening the sherpa-onnx speech library at run time. The library and its onnxruntime
// stand beside the server program (the program's own folder, wherever it was started
// from), as the installer places them; they are opened only once the model files are
// known to be there, so a usage error or a missing model needs no library at all.
//
//   std::string err;
//   void* lib = OpenSpeechLibrary(ProgramFolder(), err);
//   if (!lib || !ResolveSymbol(lib, "SherpaOnnxCreateOfflineTts", api.create, err)) ...
#pragma once

#include <exception>
#include <string>

namespace speech {

inline constexpr const char* kSpeechLibraryName = "libsherpa-onnx-c-api.so";

// The folder that holds the running program (from /proc/self/exe), or "" when unknown.
std::string ProgramFolder();

// The library in `folder`, or null with the loader's text in `error`.
void* OpenSpeechLibrary(const std::string& folder, std::string& error);

void* SymbolAddress(void* library, const char* name, std::string& error);

template <class F>
bool ResolveSymbol(void* library, const char* name, F*& out, std::string& error) {
  out = reinterpret_cast<F*>(SymbolAddress(library, name, error));
  return out != nullptr;
}

// The library's create call for `record`; null when it refuses the record or throws
// (1.13.8 lets onnxruntime's exception for a damaged model file out of it), with the
// exception's text, which names the file, in `thrown`.
template <class Handle, class Record>
const Handle* CreateCatching(const Handle* (*create)(const Record*), const Record& record, std::string& thrown) {
  try {
    return create(&record);
  } catch (const std::exception& e) {
    thrown = e.what();
    while (!thrown.empty() && thrown.back() == '\n') thrown.pop_back();
  } catch (...) {
    thrown = "unknown exception";
  }
  return nullptr;
}

// Held around a create call: 1.13.8 does not return from it for every model it cannot use
// (voices.bin of the wrong size, a decoder with the wrong inputs) but calls exit() itself,
// with code 255 and nothing from the server; while this lives, such an exit ends as a
// refused model does, with "<program>: cannot load the model in <modelDir>" and code 1.
// One per process at a time.
//
//   LibraryExitGuard guard("duvra-tts", options.modelDir);
//   engine.handle = CreateVoiceEngine(engine.api, record, thrown);
class LibraryExitGuard {
 public:
  LibraryExitGuard(const char* program, const std::string& modelDir);
  ~LibraryExitGuard();
  LibraryExitGuard(const LibraryExitGuard&) = delete;
  LibraryExitGuard& operator=(const LibraryExitGuard&) = delete;
};

// The ends of a start whose library or model did not load: "<program>: cannot load ..."
// on standard error, exit 1. `thrown` is the library's own explanation, printed first
// as it would have logged it had it not thrown.
[[noreturn]] void ExitLibraryNotLoaded(const char* program, const std::string& error);
[[noreturn]] void ExitModelNotLoaded(const char* program, const std::string& modelDir, const std::string& thrown);

}  // namespace speech
