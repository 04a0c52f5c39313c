/*
 * Keeps one factory for the whole process in a function-local static; callers get a reference, so
 * assigning to it changes every later runner.
 */
#include "client/clibase/cli_runner.h"

#include "client/models/local_model.h"

namespace client {

cliRunnerFunc& cliRunner() {
  static cliRunnerFunc f = [](Store& store) {
    auto r = std::make_unique<LocalRunner>();
    r->Dir = store.Dir();
    r->OllamaDir = defaultOllamaDir();
    r->Install = localEngineInstaller(nullptr, store.Dir());
    r->Installable = localEngineCheck(nullptr, store.Dir());
    return r;
  };
  return f;
}

}  // namespace client
