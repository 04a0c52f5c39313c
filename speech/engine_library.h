// Opening the sherpa-onnx speech library at run time. The library and its onnxruntime
// stand beside the server program (the program's own folder, wherever it was started
// from), as the installer places them; they are opened only once the model files are
// known to be there, so a usage error or a missing model needs no library at all.
//
//   std::string err;
//   void* lib = OpenSpeechLibrary(ProgramFolder(), err);
//   if (!lib || !ResolveSymbol(lib, "SherpaOnnxCreateOfflineTts", api.create, err)) ...
#pragma once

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

}  // namespace speech
