// The VM cell: an agent's commands run inside a Linux VM, sent one at a time to the VM's
// guest server for the agent's folder ("bot") and workspace there.
//
//   auto guest = std::make_shared<agent::GuestClient>(agent::GuestClient{.BaseURL = url, .Token = token});
//   agent::VMCell cell(guest, agentID, "workspace");
//   auto r = cell.Exec(ctx, {.Command = "ls", .Timeout = base::kMinute});
//
// The request's time-out goes to the guest in whole milliseconds, the fraction dropped, so
// a time-out under a millisecond means none.
#pragma once

#include <memory>
#include <string>

#include "agent/cell/cell.h"
#include "agent/cell/guest_client.h"

namespace agent {

inline const base::Error& ErrNoGuestClient = base::Sentinel("vm cell has no guest client");

class VMCell : public Cell, public Resetter {
 public:
  VMCell() = default;
  VMCell(std::shared_ptr<const GuestClient> client, std::string bot, std::string workspace)
      : Client(std::move(client)), Bot(std::move(bot)), Workspace(std::move(workspace)) {}

  base::Result<ExecResult> Exec(const base::Context& ctx, const ExecRequest& req) override;
  bool Network() const override { return Net; }
  base::Result<void> Reset(const base::Context& ctx) override;

  std::shared_ptr<const GuestClient> Client;  // the VM's guest server; none: every call fails
  std::string Bot;        // which agent folder and sandbox of the guest
  std::string Workspace;  // relative, inside the agent's folder
  bool Net = false;
  std::string ModelURL;    // handed to the guest with each command when set
  std::string ModelToken;
};

}  // namespace agent
