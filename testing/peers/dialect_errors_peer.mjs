// The npm `openai`, `ollama` and `@anthropic-ai/sdk` clients, unchanged, asking for one
// model in each dialect's chat. Reads {"base", "key", "model"} on standard input, where
// "base" is the server's root, and prints, for each of "openai", "ollama" and
// "anthropic", what the call gave: {"ok": true}, or the error it raised as {"class",
// "status", "message"} (and "code" or "type" where the client reads one from the body).
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { Ollama } from "ollama";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { base, key, model } = JSON.parse(input);
const messages = [{ role: "user", content: "hi" }];
const openai = new OpenAI({ baseURL: base + "/v1", apiKey: key, maxRetries: 0, timeout: 60000 });
const anthropic = new Anthropic({ baseURL: base, apiKey: key, maxRetries: 0, timeout: 60000 });
const ollama = new Ollama({ host: base, headers: { Authorization: `Bearer ${key}` } });

const calls = {
  openai: () => openai.chat.completions.create({ model, messages, max_tokens: 4 }),
  ollama: () => ollama.chat({ model, messages, stream: false }),
  anthropic: () => anthropic.messages.create({ model, messages, max_tokens: 4 }),
};
const out = {};
for (const [name, call] of Object.entries(calls)) {
  try {
    await call();
    out[name] = { ok: true };
  } catch (e) {
    const r = { class: e.constructor.name, status: e.status ?? e.status_code ?? null, message: String(e.message) };
    if (e.code) r.code = e.code;
    if (e.error?.error?.type) r.type = e.error.error.type;
    out[name] = r;
  }
}
process.stdout.write(JSON.stringify(out));
