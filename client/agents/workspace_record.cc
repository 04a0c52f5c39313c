/*
 * Opens the agent, gives up while a live process or lease may still own it, and otherwise compares
 * a fresh snapshot of the workspace with the one journal replay ends on, so that an entry is
 * written only for a real difference.
 */
#include "client/agents/workspace_record.h"

#include <nlohmann/json.hpp>

#include "agent/cell/disk.h"
#include "agent/loop/result.h"
#include "agent/store/lease.h"
#include "agent/task/journal_records.h"
#include "base/fs.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_run.h"

namespace client {

base::Result<bool> HiveRecordWorkspace(const base::Context& ctx, Store& store, std::string_view id) {
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return sess.error();
  if (processAliveFile(base::fs::Join(sess->dir, "run.pid"), sess->a.ID)) return false;
  agent::Lease lease(sess->store, sess->keys, sess->a.ID, sess->holder, agent::kDefaultLeaseTTL);
  auto held = lease.Current(ctx);
  if (!held) return held.error();
  // Our own holder counts too: "agent run --wait" runs in a terminal without "run.pid".
  if (!held->Holder.empty() && base::SystemClock().Now().Before(held->Until)) return false;

  auto rec = agent::recoverState(ctx, *sess->journal);
  if (!rec) return rec.error();
  if (!rec->st.manifest) return false;

  auto disk = agent::NewDisk(sess->store, sess->keys, base::fs::Join(sess->dir, "workspace"));
  if (!disk) return disk.error();
  auto snap = (*disk)->Snapshot(ctx);
  if (!snap) return snap.error().wrap("snapshot");
  // The same snapshot means a resume would restore just what is there now. Calling again with
  // nothing changed therefore returns false and adds no second entry, which makes repeated calls
  // harmless to the journal's length.
  if (*snap == rec->st.snapshot) return false;
  auto e = sess->journal->append(ctx, "workspace", agent::workspaceBody{*snap}.toJSON(), /*skip=*/true);
  if (!e) return e.error().wrap("journal");
  return true;
}

}  // namespace client
