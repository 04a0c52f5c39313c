// The built-in bot team templates that the bots view offers: a fixed table of the program.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/hive/hive_routes.h"

namespace client {
namespace {

using nlohmann::ordered_json;

// `after` names steps by their `id` within the same template, as "analyst" waits for "scout".
// Nothing here checks these names, so renaming an `id` means changing the `after` lists that hold
// it.
struct teamStep {
  const char* id;
  const char* role;
  const char* description;
  const char* tier;
  std::vector<std::string> after;
  bool approval = false;
};

struct teamTemplate {
  const char* id;
  const char* name;
  const char* summary;
  const char* target;
  std::vector<teamStep> steps;
};

// The two optional keys appear only when they carry something: "scout" gets neither `depends_on`
// nor `requires_approval`, while "reviewer" gets both. Whoever reads the result must take a
// missing key as no dependency or no approval.
ordered_json stepJSON(const teamStep& s) {
  ordered_json o{{"id", s.id}, {"role", s.role}, {"description", s.description}, {"model_tier", s.tier}};
  if (!s.after.empty()) o["depends_on"] = s.after;
  if (s.approval) o["requires_approval"] = true;
  return o;
}

}  // namespace

ordered_json hiveTeamTemplates() {
  // Built once, on the first call, and only read afterwards, so concurrent requests can share it.
  // A step whose braces end at its `after` list keeps `approval` false.
  static const std::vector<teamTemplate> table = {
      {"deep-research-team", "深度调研团队（Chief of Staff）",
       "多个 Bot 并行搜集公开资料，交叉核验数据，输出简报并同步刷新你的空间。", "briefing+space",
       {{"scout", "情报搜集 Bot", "在受控只读浏览器与搜索源中抓取最新报告与一手数据", "fast", {}},
        {"analyst", "深度分析 Bot", "对搜集结果进行事实交叉核验、定量对比与风险提炼", "frontier", {"scout"}},
        {"briefer", "简报与空间同步 Bot", "生成简报卡片，并写入所绑定空间的状态", "fast", {"analyst"}}}},
      {"dev-qa-team", "全自动研发与自测团队",
       "在独立 Linux VM 中完成方案设计、编码、单元测试与安全审计；推送前自动触发 Auto-Reviewer 审批。", "pr+approval",
       {{"architect", "架构拆解 Bot", "阅读代码库并输出精确改动计划与边界用例", "frontier", {}},
        {"coder", "编码与自测 Bot", "在隔离 Linux VM 中实现改动并运行完整测试套件", "coder", {"architect"}},
        {"reviewer", "安全审校 Bot", "审计 diff 与权限变更，提交前弹出 Auto-Reviewer 人工确认门", "frontier", {"coder"},
         true}}},
      {"daily-intel-team", "每日情报与内容创作团队",
       "每天定时巡检行业动态、起草高质量简报与社媒草稿，对外发布前必须经手机/桌面一键审批。", "briefing+space",
       {{"monitor", "定时巡检 Bot", "按日/周巡检关注列表并过滤噪音", "fast", {}},
        {"writer", "内容起草 Bot", "结合个人风格与历史上下文撰写简报与配图建议", "frontier", {"monitor"}},
        {"publisher", "发布守门 Bot", "将成品同步至 Space，外部发布动作强制走 Auto-Reviewer 审批", "fast", {"writer"},
         true}}},
  };
  ordered_json out = ordered_json::array();
  for (const teamTemplate& t : table) {
    ordered_json steps = ordered_json::array();
    for (const teamStep& s : t.steps) steps.push_back(stepJSON(s));
    // `always_on` is the same for every template, so it is written here and has no column in the
    // table.
    out.push_back(ordered_json{{"id", t.id}, {"name", t.name}, {"summary", t.summary}, {"output_target", t.target},
                               {"always_on", true}, {"steps", std::move(steps)}});
  }
  return out;
}

}  // namespace client
