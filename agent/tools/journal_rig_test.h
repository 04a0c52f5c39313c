// A real journal in a temporary folder for the tools' tests, and its entries read back.
#pragma once

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "agent/store/file_store.h"
#include "agent/store/journal.h"
#include "agent/store/keyring.h"
#include "base/fs.h"

namespace agent {

struct JournalRig {
  JournalRig() {
    auto store = NewFileStore(dir.Path("store"));
    EXPECT_TRUE(store);
    auto keys = NewKeyring(std::string(32, '\x07'), "t1");
    EXPECT_TRUE(keys);
    auto j = OpenJournal(base::Background(), *store, *keys, "t1");
    EXPECT_TRUE(j);
    journal.emplace(std::move(*j));
  }
  std::vector<Entry> entries() {
    auto r = journal->Recover(base::Background());
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->entries : std::vector<Entry>{};
  }
  base::fs::TempDir dir;
  std::optional<Journal> journal;
};

}  // namespace agent
