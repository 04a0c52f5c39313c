// The npm `ollama` client, unchanged, pulling models through an Ollama-compatible API.
// Reads {"host", "key", "hf", "name", "registry", "twin", "digest", "created"} on standard
// input: `hf` is pulled streamed and then chatted with under its recorded `name`, `registry` pulled unstreamed, `twin` by
// two streamed pulls at once (the second started once the first is downloading), and the
// uploaded blob `digest` made into the model `created`. Prints what it got as one JSON
// object.
import { Ollama } from "ollama";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { host, key, hf, name, registry, twin, digest, created } = JSON.parse(input);
const ollama = new Ollama({ host, headers: { Authorization: `Bearer ${key}` } });
const out = {};
const step = async (name, fn) => {
  try {
    out[name] = await fn();
  } catch (e) {
    out[name] = { error: String(e && e.message ? e.message : e) };
  }
};
const lines = async (stream, onLine = () => {}) => {
  const got = [];
  for await (const part of stream) {
    got.push(part);
    onLine(part);
  }
  return got;
};

await step("pull", async () => lines(await ollama.pull({ model: hf, stream: true })));
await step("list", async () => (await ollama.list()).models.map((m) => ({ name: m.name, size: m.size, digest: m.digest })));
await step("chat", async () => {
  const r = await ollama.chat({
    model: name,
    messages: [{ role: "user", content: "Say hello." }],
    options: { num_predict: 4, temperature: 0, seed: 1 },
    stream: false,
  });
  return { done: r.done, content: typeof r.message.content };
});
await step("registry", async () => (await ollama.pull({ model: registry, stream: false })).status);
await step("twin", async () => {
  let downloading;
  const started = new Promise((resolve) => (downloading = resolve));
  const first = lines(await ollama.pull({ model: twin, stream: true }), (p) => {
    if (p.status.startsWith("pulling ") && p.status !== "pulling manifest") downloading();
  });
  first.finally(downloading).catch(() => {});  // a first pull that fails early must not hang the run
  await started;
  const second = lines(await ollama.pull({ model: twin, stream: true }));
  const [a, b] = await Promise.all([first, second]);
  return { first: a.map((p) => p.status), second: b.map((p) => p.status) };
});
await step("create", async () => (await ollama.create({ model: created, files: { "model.gguf": digest } })).status);
await step("after", async () => (await ollama.list()).models.map((m) => m.name));
process.stdout.write(JSON.stringify(out));
