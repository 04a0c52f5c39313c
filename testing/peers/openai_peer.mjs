// The npm `openai` client, unchanged, against a local model API. Reads {"base", "key",
// "model"} on standard input and prints what it got as one JSON object: the plain chat
// answer, the stream's pieces in arrival order, the embedding's length and the model list.
import OpenAI from "openai";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { base, key, model } = JSON.parse(input);
const client = new OpenAI({ baseURL: base, apiKey: key, maxRetries: 0, timeout: 120000 });
const out = {};
try {
  const messages = [{ role: "user", content: "Say hello." }];
  const chat = await client.chat.completions.create({ model, messages, max_tokens: 8, temperature: 0 });
  out.chat = chat.choices[0].message.content;
  const stream = await client.chat.completions.create({ model, messages, max_tokens: 8, temperature: 0, stream: true });
  out.pieces = [];
  let finish = null;
  for await (const event of stream) {
    if (event.choices && event.choices[0]) {
      out.pieces.push(event.choices[0].delta?.content ?? "");
      finish = event.choices[0].finish_reason ?? finish;
    }
  }
  out.finish = finish;
  const emb = await client.embeddings.create({ model, input: "hello" });
  out.vectors = emb.data.length;
  out.width = emb.data[0].embedding.length;
  const raw = await client.models.list().asResponse();
  const list = await raw.json();
  out.offline = list.offline;
  out.ids = list.data.map((m) => m.id);
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out));
