// The npm `openai` (Responses) and `@anthropic-ai/sdk` (messages) clients, unchanged,
// running the steps a test gives. Reads {"base", "key", "steps": [{"name", "kind",
// "body"}]} on standard input, where "base" is the server's root, and prints
// {name: result} as one JSON object; a step that throws gives {"error", "status"}.
//   kind "responses.create": the response's "status" and its output item types
//   kind "responses.stream": every event's type, output_index and sequence_number
//   kind "messages.stream":  every event's type, index, block type and delta type
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { base, key, steps } = JSON.parse(input);
const openai = new OpenAI({ baseURL: base + "/v1", apiKey: key, maxRetries: 0, timeout: 120000 });
const anthropic = new Anthropic({ baseURL: base, apiKey: key, maxRetries: 0, timeout: 120000 });

const kinds = {
  "responses.create": async (body) => {
    const r = await openai.responses.create(body);
    return { status: r.status, output: r.output.map((o) => o.type), text: r.output_text };
  },
  "responses.stream": async (body) => {
    const events = [];
    const stream = await openai.responses.create({ ...body, stream: true });
    for await (const e of stream) events.push({ type: e.type, output_index: e.output_index ?? null, sequence_number: e.sequence_number });
    return { events };
  },
  "messages.stream": async (body) => {
    const events = [];
    const stream = anthropic.messages.stream(body);
    for await (const e of stream) {
      events.push({ type: e.type, index: e.index ?? null, block: e.content_block?.type ?? null, delta: e.delta?.type ?? null });
    }
    const final = await stream.finalMessage();
    return { events, content: final.content, stop_reason: final.stop_reason };
  },
};

const out = {};
for (const { name, kind, body } of steps) {
  try {
    out[name] = await kinds[kind](body);
  } catch (e) {
    out[name] = { error: String(e && e.message ? e.message : e), status: e && e.status ? e.status : null };
  }
}
process.stdout.write(JSON.stringify(out));
