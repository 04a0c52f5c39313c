/*
 * Runs one command in an agent's cell, or puts one file into its workspace, and then has the
 * workspace recorded. A command goes through the agent's session: open it, stop the agent, pick a
 * cell by the kind in its record, execute. A file needs no cell and is written through a root
 * handle opened on the workspace. Both paths end in HiveRecordWorkspace, but a failure there is
 * only logged after a command, while after a file it is returned, with the file already on disk.
 */
#include "client/hive/hive_takeover.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "agent/cell/gvisor_cell.h"
#include "agent/cell/process_cell.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/fs_root.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_run.h"
#include "client/agents/workspace_record.h"
#include "client/hive/hive_files.h"

namespace client {
namespace {

// A kind other than the three named here, the empty one included, ends in no_vm. The VM maker gets
// only the agent's id; the other two cells need the absolute workspace path.
base::Result<std::shared_ptr<agent::Cell>> takeoverCell(const base::Context& ctx, Store& store,
                                                        const hiveSession& sess, const std::string& workspace) {
  if (sess.a.Cell == "gvisor") {
    auto cell = std::make_shared<agent::GVisorCell>();
    cell->Runsc = "runsc";
    auto root = absolutePath(hiveRootfs(store.Dir()));
    if (!root) return root.error();
    auto state = absolutePath(base::fs::Join(sess.dir, "state"));
    if (!state) return state.error();
    cell->RootFS = *root;
    cell->Workspace = workspace;
    cell->StateDir = *state;
    cell->Net = false;
    return std::shared_ptr<agent::Cell>(cell);
  }
  if (sess.a.Cell == "process") return std::shared_ptr<agent::Cell>(std::make_shared<agent::ProcessCell>(workspace));
  if (sess.a.Cell == "vm") return newHiveVMCell()(ctx, store, sess.a.ID);
  return hiveErrorEn("no_vm", "不支持在当前沙箱里运行终端命令。", "Terminal commands are not supported in this sandbox.");
}


}  // namespace

// Returns a reference to a function-local static, so an assignment changes the limit for later
// commands in the whole process.
base::Duration& hiveTakeoverLimit() {
  static base::Duration limit = base::kSecond * 60;
  return limit;
}

base::Result<agent::ExecResult> HiveTakeoverExec(const base::Context& ctx, Store& store, std::string_view id,
                                                 std::string_view command) {
  const std::string_view cmd = base::TrimSpace(command);
  if (cmd.empty()) return hiveError("no_task", "命令不能为空。");
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return sess.error();
  // The person's command never runs beside the agent's own loop.
  (void)HiveStop(ctx, store, id);
  const std::string ws = base::fs::Join(sess->dir, "workspace");
  if (auto ok = base::fs::MkdirAll(ws, 0700); !ok) return ok.error();
  auto abs = absolutePath(ws);
  if (!abs) return abs.error();
  // Chosen only after the stop, so a kind without commands returns its error with the agent
  // already stopped.
  auto cell = takeoverCell(ctx, store, *sess, *abs);
  if (!cell) return cell.error();
  auto res = (*cell)->Exec(ctx, {.Command = std::string(cmd), .Timeout = hiveTakeoverLimit()});
  if (!res) return res.error();
  // The output is what the person waits for; a change that is not kept is only logged.
  if (auto kept = HiveRecordWorkspace(ctx, store, id); !kept) {
    base::log::Warn("the workspace after a takeover command was not recorded",
                    {{"agent", sess->a.ID}, {"err", kept.error()}});
  }
  return res;
}

base::Result<void> HiveWriteWorkspaceFile(const base::Context& ctx, Store& store, std::string_view id,
                                          std::string_view path, std::string_view data) {
  if (auto ok = validID(id); !ok) return ok;
  const std::string dir = hiveAgentDir(store.Dir(), id);
  if (!base::fs::Exists(base::fs::Join(dir, "agent.json"))) return hiveError("not_found", "没有这个智能体。");
  std::string rel(path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (rel.starts_with("/")) rel.erase(0, 1);
  // Checked after the separators are unified and one leading slash is gone, so "/" arrives here
  // empty. The search is for the two dots anywhere, which also refuses "a..b.txt".
  if (rel.empty() || rel == "." || rel.find("..") != std::string::npos) return workspacePathRefused();

  const std::string ws = base::fs::Join(dir, "workspace");
  if (auto ok = base::fs::MkdirAll(ws, 0700); !ok) return ok;
  auto root = base::fs::Root::Open(ws);
  if (!root) return root.error();
  // Each parent folder in turn; one that is there already (or a link, which the file's own
  // open then refuses if it leads out) is passed.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    // For "notes/x/a.txt" this makes "notes" and then "notes/x"; the file's own name is never
    // reached.
    auto made = root->Mkdir(std::string_view(rel).substr(0, slash), 0700);
    if (!made && !made.error().is(base::fs::ErrExist)) return refusedWhenLinked(made.error());
  }
  auto f = root->Create(rel, 0600, false);
  if (!f) return refusedWhenLinked(f.error());
  auto wrote = f->WriteAll(data);
  // release() gives up ownership, so the handle does not close the descriptor a second time.
  // Closing by hand makes a late write error visible; an error of the write itself is reported
  // first.
  const int closed = ::close(f->release());
  if (!wrote) return wrote;
  if (closed != 0) return base::Errorf("close {}: {}", rel, base::ErrnoText(errno));
  if (auto kept = HiveRecordWorkspace(ctx, store, id); !kept) {
    return kept.error().wrap("keeping the file for the next run");
  }
  return base::Ok();
}

}  // namespace client
