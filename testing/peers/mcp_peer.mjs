// An MCP server on the official SDK (@modelcontextprotocol/sdk), over its streamable HTTP
// transport on Node's https, for the agent's MCP client to talk to. Run from the peers'
// folder (node --input-type=module -e SCRIPT) with MCP_PEER_CONFIG naming a file that holds
// {"cert", "key" (PEM), "servers": {NAME: {"json": bool, "pageSize": n, "endless": bool,
// "tools": [{"name", "description", "readOnly" (absent: no annotations), "inputSchema",
// "result": a CallTool result | "echo" (the arguments as JSON text) | {"big": n}}]}}}.
// Each server answers at /s/NAME, one SDK transport per session, in JSON answers when
// "json" is set and in server-sent events otherwise. GET /log/NAME gives the requests it
// got: [{"headers", "body"}]. It prints "listening PORT" once it listens.
import fs from "node:fs";
import https from "node:https";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const cfg = JSON.parse(fs.readFileSync(process.env.MCP_PEER_CONFIG, "utf8"));
const sessions = new Map();
const logs = {};

function makeServer(spec) {
  const server = new Server({ name: "peer", version: "1" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const size = spec.pageSize || Math.max(spec.tools.length, 1);
    const start = req.params?.cursor ? Number(req.params.cursor) : 0;
    const tools = spec.tools.slice(start, start + size).map((t) => {
      const o = { name: t.name, description: t.description ?? "", inputSchema: t.inputSchema ?? { type: "object", properties: {} } };
      if (t.readOnly !== undefined) o.annotations = { readOnlyHint: t.readOnly };
      return o;
    });
    const out = { tools };
    if (spec.endless || start + size < spec.tools.length) out.nextCursor = String(start + size);
    return out;
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    const t = spec.tools.find((x) => x.name === req.params.name);
    if (!t) return { content: [{ type: "text", text: "no such tool" }], isError: true };
    if (t.result === "echo") return { content: [{ type: "text", text: JSON.stringify(req.params.arguments ?? null) }] };
    if (t.result && t.result.big) return { content: [{ type: "text", text: "x".repeat(t.result.big) }] };
    return t.result;
  });
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString("utf8");
}

const srv = https.createServer({ cert: cfg.cert, key: cfg.key }, async (req, res) => {
  try {
    const url = new URL(req.url, "https://peer");
    const parts = url.pathname.split("/");
    const name = parts[2];
    if (parts[1] === "log") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(logs[name] ?? []));
    }
    const spec = cfg.servers[name];
    if (parts[1] !== "s" || !spec) {
      res.writeHead(404);
      return res.end();
    }
    const text = await readBody(req);
    (logs[name] ??= []).push({ headers: req.headers, body: text });
    const body = text ? JSON.parse(text) : undefined;
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: !!spec.json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await makeServer(spec).connect(transport);
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(e));
  }
});
srv.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${srv.address().port}\n`);
});
