/*
 * Decides whether the VM may take network tasks now, and turns the decision and the worker's
 * counters into JSON. EvaluateVMShare reads nothing but its inputs, so equal inputs give equal
 * answers. Its checks run in a fixed order and the first that fails supplies the only reason
 * reported.
 */
#include <nlohmann/json.hpp>

#include "client/vm/vm_share.h"

namespace client {

nlohmann::ordered_json VMShareDecision::ToJSON() const {
  nlohmann::ordered_json j;
  j["allowed"] = Allowed;
  j["tier"] = Tier;
  j["power"] = Power;
  if (!Reason.empty()) j["reason"] = Reason;
  if (!Message.empty()) j["message"] = Message;
  if (!MessageEn.empty()) j["message_en"] = MessageEn;
  return j;
}

nlohmann::ordered_json VMShareStats::ToJSON() const {
  nlohmann::ordered_json j;
  j["running"] = Running;
  if (!HostID.empty()) j["host_id"] = HostID;
  j["tasks_served"] = TasksServed;
  if (LastTaskAt != 0) j["last_task_at"] = LastTaskAt;
  return j;
}

VMShareDecision EvaluateVMShare(const VMShareInputs& in) {
  VMShareDecision d{.Tier = "public", .Power = in.Power};
  // Fills in the refusal and returns a copy of `d`; Allowed keeps its default of false.
  auto hold = [&d](const char* reason, const char* zh, const char* en) {
    d.Reason = reason;
    d.Message = zh;
    d.MessageEn = en;
    return d;
  };
  if (!in.ConsentShareIdle) {
    return hold("consent_off", "未开启“空闲时帮网络跑任务”。", "Idle network task sharing is turned off.");
  }
  if (!in.VMReady) return hold("vm_unavailable", "本机 Linux 虚拟机尚未就绪。", "Local Linux VM is not ready yet.");
  // Only "battery" holds the VM back; "unknown" passes like "ac".
  if (in.Power == kPowerBattery) {
    return hold("on_battery", "正在使用电池供电，暂停接网络任务。",
                "Running on battery power; paused accepting network tasks.");
  }
  if (in.OwnerActiveTasks > 0) {
    return hold("owner_busy", "你自己的 bot 正在使用电脑，优先保证本机任务。",
                "Your own bot is using the computer; local work takes priority.");
  }
  // A MinIdle of zero or less means 300 s. Exactly 300 s of idle time is enough, 299 s is not.
  const base::Duration need = in.MinIdle.nanoseconds() > 0 ? in.MinIdle : kVMShareMinIdle;
  if (in.IdleFor < need) {
    return hold("user_active", "电脑正在使用中，等待空闲后再接网络任务。",
                "Computer is in active use; waiting until idle.");
  }
  d.Allowed = true;
  d.Message = "空闲且已插电，可接公开档网络任务挣积分。";
  d.MessageEn = "Idle on AC power; eligible to run public-tier network tasks for credits.";
  return d;
}

}  // namespace client
