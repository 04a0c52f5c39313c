// The process's one work memory: made at the first memo request with a fresh hybrid key and
// the grants of "memory:work" to the memo view and the spaces, and gone when the process
// ends. Nothing of it is written to disk, so a restart forgets everything. From its making
// on, its audio burns on its own when it expires.
#pragma once

#include "base/error.h"
#include "client/memo/work_memory.h"

namespace client {

// The store, or the error of making its key; either is made once, even when the first
// requests arrive together, and kept for the life of the process.
const base::Result<WorkMemoryStore*>& getMemoRuntime();

// The app IDs of the memo view and the spaces.
inline constexpr std::string_view kMemoApp = "tembra-memo";
inline constexpr std::string_view kSpacesApp = "tembra-spaces";

}  // namespace client
