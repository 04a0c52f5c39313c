// Stand-ins for the coding tools that "tembra launch" starts (claude, codex, opencode,
// droid, dsh). A test writes a small program of the tool's name on a PATH of its own
// that calls this one with the tool word:
//
//   #!/usr/bin/env node
//   require("/path/to/tool.js")("claude");
//
// Each run appends one JSON line to $LAUNCH_RECORD/<tool>.jsonl: the words, the whole
// environment, the folder, and what its one model request got back. Claude sends one
// message with @anthropic-ai/sdk to ANTHROPIC_BASE_URL; codex one Responses request to
// the base_url of its "-c" words; opencode one chat to the baseURL of
// OPENCODE_CONFIG_CONTENT. The clients come from NODE_PATH (the pinned test peers).
// The exit code is $LAUNCH_TOOL_EXIT (0 when unset); $LAUNCH_TOOL_SIGNAL ends it with
// that signal instead.
"use strict";
const fs = require("fs");
const path = require("path");

function cValue(args, name) {
  for (let i = 0; i + 1 < args.length; i++) {
    if (args[i] === "-c" && args[i + 1].startsWith(name + "=")) return args[i + 1].slice(name.length + 1);
  }
  return undefined;
}

function wordAfter(args, word) {
  const i = args.indexOf(word);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : undefined;
}

async function ask(tool, args, env) {
  const messages = [{ role: "user", content: "hello" }];
  if (tool === "claude" && env.ANTHROPIC_BASE_URL) {
    const Anthropic = require("@anthropic-ai/sdk").default;
    const client = new Anthropic({ baseURL: env.ANTHROPIC_BASE_URL, authToken: env.ANTHROPIC_AUTH_TOKEN, apiKey: null,
                                   maxRetries: 0, timeout: 120000 });
    const m = await client.messages.create({ model: env.ANTHROPIC_MODEL, max_tokens: 8, messages });
    return { model: env.ANTHROPIC_MODEL, type: m.content[0] ? m.content[0].type : "", text: m.content.map((b) => b.text ?? "").join("") };
  }
  if (tool === "codex") {
    const base = cValue(args, "model_providers.tembra.base_url");
    const wire = cValue(args, "model_providers.tembra.wire_api");
    const keyName = cValue(args, "model_providers.tembra.env_key");
    if (!base || wire !== "responses") return undefined;
    const OpenAI = require("openai").default;
    const client = new OpenAI({ baseURL: base, apiKey: env[keyName], maxRetries: 0, timeout: 120000 });
    const model = wordAfter(args, "--model");
    const r = await client.responses.create({ model, input: "hello", max_output_tokens: 8 });
    return { model, status: r.status, text: r.output_text };
  }
  if (tool === "opencode" && env.OPENCODE_CONFIG_CONTENT) {
    const cfg = JSON.parse(env.OPENCODE_CONFIG_CONTENT);
    const provider = cfg.provider.tembra;
    const model = cfg.model.replace(/^tembra\//, "");
    const OpenAI = require("openai").default;
    const key = env[provider.options.apiKey.replace(/^\{env:(.*)\}$/, "$1")];
    const client = new OpenAI({ baseURL: provider.options.baseURL, apiKey: key, maxRetries: 0, timeout: 120000 });
    const r = await client.chat.completions.create({ model, max_tokens: 8, messages });
    return { model, text: r.choices[0].message.content };
  }
  return undefined;
}

module.exports = async function run(tool) {
  const args = process.argv.slice(2);
  const record = { tool, args, env: process.env, cwd: process.cwd() };
  try {
    record.answer = await ask(tool, args, process.env);
  } catch (e) {
    record.error = String(e && e.message ? e.message : e);
  }
  if (process.env.LAUNCH_RECORD) {
    fs.appendFileSync(path.join(process.env.LAUNCH_RECORD, tool + ".jsonl"), JSON.stringify(record) + "\n");
  }
  if (process.env.LAUNCH_TOOL_SIGNAL) process.kill(process.pid, process.env.LAUNCH_TOOL_SIGNAL);
  process.exit(Number(process.env.LAUNCH_TOOL_EXIT || "0"));
};
