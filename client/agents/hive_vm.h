// The cell of an agent whose record names "vm": a command channel into the local virtual
// machine. This build has no local VM; its cell refuses every command.
#pragma once

#include <memory>
#include <string>

#include "agent/cell/cell.h"
#include "base/context.h"
#include "base/error.h"
#include "client/settings/store.h"

namespace client {

inline const base::Error ErrNoLocalVM("the local VM is not in this build");

// A cell whose Exec fails with ErrNoLocalVM.
base::Result<std::shared_ptr<agent::Cell>> defaultHiveVMCell(const base::Context& ctx, Store& store,
                                                            const std::string& id);

}  // namespace client
