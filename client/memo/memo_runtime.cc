#include "client/memo/memo_runtime.h"

#include <memory>

namespace client {
namespace {

base::Result<WorkMemoryStore*> makeRuntime() {
  auto key = agent::GenerateHybridPQKey();
  if (!key) return key.error();
  PersonalMemoryACL acl;
  for (std::string_view app : {kMemoApp, kSpacesApp}) {
    if (auto granted = acl.Grant(app, kWorkScope); !granted) return granted.error();
  }
  // Lives until the process ends; the routes may run during shutdown.
  return new WorkMemoryStore(std::move(*key), std::move(acl));
}

}  // namespace

const base::Result<WorkMemoryStore*>& getMemoRuntime() {
  static const base::Result<WorkMemoryStore*> runtime = makeRuntime();
  return runtime;
}

}  // namespace client
