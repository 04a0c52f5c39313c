// The flagship page of four built-in apps: one prompt, one chat call, and for two of them a
// speech card that tries the network's speech models before the local one.
#include <map>

#include <nlohmann/json.hpp>

#include "client/spaces/tapps.h"

namespace client {
namespace flagship {
namespace {

// CFG, the JSON put in for __CFG_JSON__, drives the page's script. Run trims the prompt, posts it
// after CFG.system, and replaces the output just when the response is ok and
// choices[0].message.content is a string. INITIAL keeps the output box's starting text, so Speak
// can tell an answer from the placeholder and otherwise reads the prompt. Speak sends at most 1800
// UTF-16 units, moves to the next model on a bad status or an exception, and revokes the old
// clip's URL once a new clip has arrived. A closing parenthesis followed by a double quote would
// end this raw literal.
constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>__TITLE__</title>
<style>
:root{--accent:__ACCENT__}
body{margin:0;background:#0b1120;color:#e2e8f0;font-family:system-ui,"PingFang SC","Microsoft YaHei",sans-serif}
main{max-width:960px;margin:0 auto;padding:24px}
header{display:flex;gap:14px;align-items:center}
header .icon{font-size:40px}
h1{margin:0;font-size:22px}
.sub{color:#94a3b8;margin:4px 0 0}
.card{background:#111827;border:1px solid #1f2937;border-radius:14px;padding:16px;margin-top:16px}
.chips{display:flex;gap:8px;flex-wrap:wrap;margin-bottom:10px}
.chip{background:#1f2937;color:#e2e8f0;border:1px solid #374151;border-radius:999px;padding:6px 12px;cursor:pointer;text-align:left}
textarea{width:100%;box-sizing:border-box;min-height:120px;background:#0b1120;color:#e2e8f0;border:1px solid #374151;border-radius:10px;padding:10px;font:inherit}
button.run{margin-top:10px;background:var(--accent);color:#fff;border:0;border-radius:10px;padding:10px 18px;font:inherit;cursor:pointer}
button:disabled{opacity:.5;cursor:default}
#status{margin-top:10px;color:#94a3b8}
#output{white-space:pre-wrap;margin-top:10px;background:#0b1120;border-radius:10px;padding:12px;min-height:80px}
select,input{background:#0b1120;color:#e2e8f0;border:1px solid #374151;border-radius:8px;padding:6px;font:inherit}
a{color:var(--accent)}
</style></head><body><main>
<header><div class="icon">__ICON__</div><div><h1>__TITLE__</h1><p class="sub">__SUBTITLE__</p></div></header>
<section class="card">
<div class="chips" id="chips"></div>
<textarea id="prompt"></textarea>
<button class="run" id="run"></button>
<div id="status">就绪 · 遵循本机优先与能力隔离策略</div>
<div id="output">运行结果将显示在这里…</div>
</section>
<section class="card" id="speech" hidden>
<div class="chips"><select id="voice"><option value="vivian">vivian</option><option value="dylan">dylan</option><option value="serena">serena</option><option value="eric">eric</option><option value="ryan">ryan</option></select>
<input id="tone" placeholder="语气指令（可选）"><button class="run" id="speak">合成语音</button>
<a id="download" download="tembra-qwen3-tts-1.7b.wav" hidden>下载音频</a></div>
<audio id="audio" controls hidden></audio>
</section>
</main>
<script>
const CFG = __CFG_JSON__;
(function(){
const $ = (id) => document.getElementById(id);
const INITIAL = $('output').textContent;
const status = (t) => { $('status').textContent = t; };
$('prompt').placeholder = CFG.placeholder || '';
$('run').textContent = CFG.action_label || '';
(CFG.presets || []).forEach((p) => {
  const b = document.createElement('button');
  b.className = 'chip'; b.textContent = p;
  b.onclick = () => { $('prompt').value = p; };
  $('chips').appendChild(b);
});
$('run').onclick = async () => {
  const prompt = $('prompt').value.trim();
  if (!prompt) { status('请先输入任务内容或点击上方预设'); return; }
  $('run').disabled = true;
  status('正在调用智能体推理中…');
  try {
    const resp = await fetch('/v1/chat/completions', {method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Tamsel': '1'},
      body: JSON.stringify({model: 'auto', messages: [{role: 'system', content: CFG.system}, {role: 'user', content: prompt}]})});
    let data = null;
    try { data = await resp.json(); } catch (e) {}
    const content = data && data.choices && data.choices[0] && data.choices[0].message && data.choices[0].message.content;
    if (!resp.ok || typeof content !== 'string') {
      const msg = data && data.error && (data.error.message || (typeof data.error === 'string' ? data.error : ''));
      status('执行失败：' + (msg || ('HTTP ' + resp.status)));
    } else {
      $('output').textContent = content;
      status('已完成');
    }
  } catch (e) {
    status('执行失败：' + (e && e.message ? e.message : String(e)));
  } finally {
    $('run').disabled = false;
  }
};
if (CFG.has_audio) {
  $('speech').hidden = false;
  let lastURL = '';
  $('speak').onclick = async () => {
    const out = $('output').textContent;
    const text = (out !== INITIAL ? out : $('prompt').value).trim();
    if (!text) { status('请先生成文本或在输入框填写朗读内容'); return; }
    $('speak').disabled = true;
    status('正在使用 qwen3-tts-1.7b 合成高保真语音…');
    const voice = $('voice').value || 'vivian', tone = $('tone').value.trim();
    try {
      for (const model of ['qwen3-tts-1.7b', 'qwen3-tts-0.6b', 'kokoro-82m']) {
        const body = {model: model, input: text.slice(0, 1800), response_format: 'wav'};
        const headers = {'Content-Type': 'application/json', 'X-Tamsel': '1'};
        if (model !== 'kokoro-82m') {
          body.voice = voice;
          if (tone) body.instructions = tone;
          headers['X-Tembra-Network'] = '1';
        }
        try {
          const resp = await fetch('/v1/audio/speech', {method: 'POST', headers: headers, body: JSON.stringify(body)});
          if (!resp.ok) continue;
          const blob = await resp.blob();
          if (lastURL) URL.revokeObjectURL(lastURL);
          lastURL = URL.createObjectURL(blob);
          $('audio').src = lastURL; $('audio').hidden = false;
          $('download').href = lastURL; $('download').hidden = false;
          try { await $('audio').play(); } catch (e) {}
          status('合成完成（引擎：' + model + '，' + Math.round(blob.size / 1024) + ' KB）');
          return;
        } catch (e) {}
      }
      status('合成失败：云端与本地语音合成均暂不可用');
    } finally {
      $('speak').disabled = false;
    }
  };
}
})();
</script></body></html>
)";

// Swaps five ASCII characters for entities, which suits element content and quoted attributes
// alike: a<b becomes a&lt;b. Text that is already escaped is escaped again, so callers pass plain
// text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character all lie above the
  // ASCII range, so Chinese titles and emoji take the default case.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace
}  // namespace flagship

using namespace flagship;

std::string flagshipPage(const flagshipTAppSpec& spec) {
  // These keys are the contract with the template's script, which reads placeholder, action_label,
  // presets, system and has_audio by name; a key renamed here alone is undefined there.
  nlohmann::ordered_json cfg{{"id", spec.id},           {"icon", spec.icon},
                             {"title", spec.title},     {"subtitle", spec.subtitle},
                             {"accent", spec.accent},   {"placeholder", spec.placeholder},
                             {"action_label", spec.action_label}, {"system", spec.system},
                             {"presets", spec.presets}, {"has_audio", spec.has_audio}};
  // dump() throws on a string that is not valid UTF-8, so the spec's text must be UTF-8.
  std::string json = cfg.dump();
  // An HTML parser ends a script at a closing script tag even inside a string literal. A backslash
  // before the slash prevents that, and as a legal escape in JSON and JavaScript it leaves the
  // value the same. The two characters found at position at become three, so the search resumes at
  // at + 3, just past them.
  for (size_t at = json.find("</"); at != std::string::npos; at = json.find("</", at + 3)) json.replace(at, 2, "<\\/");
  // The JSON goes in without htmlEscape because entities are not decoded inside a script element,
  // where escaped quotes would break the object literal. No mark is a prefix of another, so their
  // order here does not matter.
  const std::pair<std::string_view, std::string> marks[] = {
      {"__TITLE__", htmlEscape(spec.title)},   {"__SUBTITLE__", htmlEscape(spec.subtitle)},
      {"__ICON__", htmlEscape(spec.icon)},     {"__ACCENT__", htmlEscape(spec.accent)},
      {"__CFG_JSON__", json}};
  // One pass, so a replacement is never searched again for another mark.
  std::string out;
  std::string_view t = kTemplate;
  // The body moves i: by the mark's length after a replacement (9 for __TITLE__), by one byte
  // otherwise.
  for (size_t i = 0; i < t.size();) {
    bool hit = false;
    for (const auto& [mark, value] : marks) {
      // Near the end substr returns fewer bytes than asked for, so the comparison fails instead of
      // reading past the template.
      if (t.substr(i, mark.size()) == mark) {
        out += value;
        i += mark.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += t[i++];
  }
  return out;
}

namespace flagship {

// Built on the first call and not freed, so the reference stays valid until the process ends,
// static destruction included. less<> lets flagshipTAppHTML look up a string_view without making a
// std::string.
const std::map<std::string, flagshipTAppSpec, std::less<>>& flagshipTAppSpecs() {
  // Values are positional, in the member order of flagshipTAppSpec, and the first eight are all
  // strings, so two swapped ones still compile. Neighbouring literals with no comma between them,
  // as in the system prompts, join into one field. The id is given twice, as key and as member,
  // and equals the id of a built-in row in tapps.cc. The final bool shows the speech card.
  static const auto* specs = new std::map<std::string, flagshipTAppSpec, std::less<>>{
      {"notebook-podcast-studio",
       {"notebook-podcast-studio", "🎙️", "智研播客台 · Notebook & Podcast Studio",
        "有据可查的研报问答 + Qwen3-TTS 1.7B 双人高保真播客", "#0f766e", "粘贴研报摘要、论文片段或想拆解的研究问题…",
        "生成研报笔记与播客脚本",
        "你是严谨的研究助理。请先基于用户提供的材料输出结构清晰、每条结论都注明依据的研究摘要，"
        "再写一段可直接配音的双人对话播客脚本，用「主持人A：」「主持人B：」标明两位说话人的轮次。",
        {"将这段行业报告提炼成 3 条反常识核心结论，并写一段 2 分钟双人中文播客开场与深度解读",
         "梳理这份技术白皮书的架构取舍与潜在风险，生成通俗易懂的通勤速听播客逐字稿"},
        true}},
      {"quant-research-committee",
       {"quant-research-committee", "🏛️", "AI 投研委员会 · Quant Research Committee",
        "基本面分析 → 多空辩论 → 风险压力测试 → 投委会备忘录", "#1d4ed8",
        "输入研究标的、行业主题或粘贴财报关键数据（严禁臆测未提供实时行情）…", "召开四阶段投委审议",
        "你是投资研究委员会主席。请按四个编号阶段撰写结构化备忘录：[1] 基本面与估值；[2] 多头与空头研究员辩论；"
        "[3] 风控官的下行压力测试与证伪条件；[4] 最终观察建议与仓位纪律上限。",
        {"对 AI 算力基础设施产业链展开 12 个月多空对抗辩论，列出关键证伪信号与风控阈值",
         "基于毛利率、现金流转化率与资本开支强度框架，撰写一份保守安全边际评估备忘录"},
        false}},
      {"video-dubbing-studio",
       {"video-dubbing-studio", "🎬", "视频译制与配音工厂 · Video Dubbing Studio",
        "术语锁定与短句断行，Qwen3-TTS 1.7B 配音试听", "#9333ea", "粘贴原始字幕 SRT / 英文口播稿及希望锁定的专有名词对照…",
        "生成术语锁定制片字幕与配音稿",
        "你是资深影视译制导演。请先列出锁定的专有名词术语表，再给出地道的中文或双语译文，按口语短句断行，"
        "如有时间轴编号请保留，最后附上一段可直接配音的精简旁白。",
        {"将英文产品发布会口播稿按口语节奏拆句并信达雅翻译为中文配音旁白（保留专业缩写）",
         "把这段中文技术教程改写为地道紧凑的英文出海配音稿与双语字幕"},
        true}},
      {"appsec-proof-auditor",
       {"appsec-proof-auditor", "🛡️", "实证式代码安全审计官 · Proof-Based AppSec Auditor",
        "只报告高置信污点链路并附最小修复 Diff，无可复现证据不报告", "#b91c1c",
        "粘贴关键 API 路由、鉴权中间件、SQL 构造或上传解压代码片段（仅限已授权代码）…", "执行 Source->Sink 实证审计",
        "你是实证式代码安全审计官。只报告能追踪从输入源到危险汇点完整路径、且能绕过现有防护的真实问题；"
        "每个发现都用统一格式给出攻击前提、最小验证方式与修复补丁 Diff。",
        {"审计多租户 HTTP 接口的越权访问（IDOR）、路径穿越及 SQL 注入污点流并给出修复 Diff",
         "检查文件上传解压、外部 URL 回调 SSRF 及硬编码密钥风险，剔除无实证误报"},
        false}},
  };
  return *specs;
}

}  // namespace flagship

// Renders the page anew on each call. An unknown id, an empty one included, gives nullopt rather
// than some default page, so the caller can tell the cases apart.
std::optional<std::string> flagshipTAppHTML(std::string_view id) {
  const auto& specs = flagshipTAppSpecs();
  auto it = specs.find(id);
  if (it == specs.end()) return std::nullopt;
  return flagshipPage(it->second);
}

}  // namespace client
