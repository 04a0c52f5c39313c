// The npm `ollama` client, unchanged, against an Ollama-compatible API. Reads {"host",
// "key", "model"} on standard input and prints what it got as one JSON object.
import { Ollama } from "ollama";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { host, key, model } = JSON.parse(input);
const ollama = new Ollama({ host, headers: { Authorization: `Bearer ${key}` } });
const out = {};
const step = async (name, fn) => {
  try {
    out[name] = await fn();
  } catch (e) {
    out[name] = { error: String(e && e.message ? e.message : e) };
  }
};
const messages = [{ role: "user", content: "Say hello." }];
const options = { num_predict: 8, temperature: 0, seed: 1 };
await step("load", async () => (await ollama.generate({ model, prompt: undefined, keep_alive: "5m" })).done_reason);
await step("chat", async () => {
  const r = await ollama.chat({ model, messages, options, stream: false });
  return { content: r.message.content, done: r.done, eval_count: r.eval_count };
});
await step("stream", async () => {
  const parts = [];
  let last = null;
  for await (const part of await ollama.chat({ model, messages, options, stream: true })) {
    parts.push(part.message.content);
    last = part;
  }
  return { pieces: parts.length, done: last.done, done_reason: last.done_reason, eval_count: last.eval_count };
});
await step("list", async () => (await ollama.list()).models.map((m) => m.name));
await step("show", async () => (await ollama.show({ model })).capabilities);
await step("ps", async () => (await ollama.ps()).models.map((m) => m.name));
await step("embed", async () => (await ollama.embed({ model, input: "hello" })).embeddings[0].length);
await step("copy", async () => (await ollama.copy({ source: model, destination: `${model}-copy` })).status);
await step("delete", async () => (await ollama.delete({ model: `${model}-copy` })).status);
await step("after", async () => (await ollama.list()).models.map((m) => m.name));
await step("unload", async () => (await ollama.generate({ model, prompt: undefined, keep_alive: 0 })).done_reason);
process.stdout.write(JSON.stringify(out));
