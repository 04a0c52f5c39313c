#include "client/memo/memo_runtime.h"

#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace client {
namespace {

base::Result<WorkMemoryStore*> makeRuntime() {
  auto key = agent::GenerateHybridPQKey();
  if (!key) return key.error();
  PersonalMemoryACL acl;
  for (std::string_view app : {kMemoApp, kSpacesApp}) {
    if (auto granted = acl.Grant(app, kWorkScope); !granted) return granted.error();
  }
  // Lives until the process ends; the routes may run during shutdown, and so does the burn.
  auto* store = new WorkMemoryStore(std::move(*key), std::move(acl));
  try {
    std::thread([store] { RunAudioBurn(base::Background(), *store, base::SystemClock()); }).detach();
  } catch (const std::system_error& e) {
    base::log::Error("memo audio burn", {{"err", e.what()}});
  }
  return store;
}

}  // namespace

const base::Result<WorkMemoryStore*>& getMemoRuntime() {
  static const base::Result<WorkMemoryStore*> runtime = makeRuntime();
  return runtime;
}

}  // namespace client
