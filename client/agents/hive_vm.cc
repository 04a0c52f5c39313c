/*
 * Supplies a cell that is built without error but answers every command with ErrNoLocalVM, so the
 * refusal appears at Exec, not when the cell is made.
 */
#include "client/agents/hive_vm.h"

namespace client {
namespace {

class noVMCell : public agent::Cell {
 public:
  base::Result<agent::ExecResult> Exec(const base::Context&, const agent::ExecRequest&) override {
    return ErrNoLocalVM;
  }
  bool Network() const override { return false; }
};

}  // namespace

base::Result<std::shared_ptr<agent::Cell>> defaultHiveVMCell(const base::Context&, Store&, const std::string&) {
  return std::shared_ptr<agent::Cell>(std::make_shared<noVMCell>());
}

}  // namespace client
