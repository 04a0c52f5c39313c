// The npm `@anthropic-ai/sdk` client, unchanged, against an Anthropic-compatible API.
// Reads {"base", "key", "model"} on standard input and prints what it got as one JSON
// object.
import Anthropic from "@anthropic-ai/sdk";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { base, key, model } = JSON.parse(input);
const client = new Anthropic({ baseURL: base, apiKey: key, maxRetries: 0, timeout: 120000 });
const out = {};
const step = async (name, fn) => {
  try {
    out[name] = await fn();
  } catch (e) {
    out[name] = { error: String(e && e.message ? e.message : e) };
  }
};
const messages = [{ role: "user", content: "hello" }];
await step("create", async () => {
  const m = await client.messages.create({ model, max_tokens: 8, temperature: 0, messages });
  return { type: m.content[0].type, stop_reason: m.stop_reason, output_tokens: m.usage.output_tokens };
});
await step("stream", async () => {
  const events = [];
  const stream = client.messages.stream({ model, max_tokens: 8, temperature: 0, messages });
  for await (const e of stream) events.push(e.type);
  const final = await stream.finalMessage();
  return { events, text: final.content.map((b) => b.text ?? "").join("") };
});
await step("count", async () => await client.messages.countTokens({ model, messages }));
process.stdout.write(JSON.stringify(out));
