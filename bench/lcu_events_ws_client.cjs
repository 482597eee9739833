// The independent reader of lcu_events_bench: the npm `ws` client on the
// League client double's event stream, doing what the host's socket does
// with each message short of keeping and publishing it: read, parse, check.
//
//   node lcu_events_ws_client.cjs <port> <password> <root.pem> <count>
//
// Prints "subscribed" once its subscribe frame is sent, then "done <n>" when
// the event with seq count-1 arrived, n being the game-flow events read by
// then. `ws` comes from NODE_PATH (the benchmark installs it at run time).
"use strict";
const fs = require("fs");
const WebSocket = require("ws");

const [port, password, rootPem, countText] = process.argv.slice(2);
const count = Number(countText);
const topic = "OnJsonApiEvent_lol-gameflow_v1_session";

const socket = new WebSocket(`wss://127.0.0.1:${port}/`, {
  ca: fs.readFileSync(rootPem),
  headers: { Authorization: "Basic " + Buffer.from(`riot:${password}`).toString("base64") },
  perMessageDeflate: false,
});

let received = 0;
socket.on("open", () => {
  socket.send(JSON.stringify([5, topic]));
  process.stdout.write("subscribed\n");
});
socket.on("message", (data, isBinary) => {
  if (isBinary) return;
  const message = JSON.parse(data.toString());
  if (!Array.isArray(message) || message[0] !== 8 || message[1] !== topic) return;
  const body = message[2];
  if (!body || typeof body.uri !== "string") return;
  received += 1;
  if (body.data && body.data.seq === count - 1) {
    process.stdout.write(`done ${received}\n`);
    socket.close();
  }
});
socket.on("error", (error) => {
  process.stderr.write(`${error.message}\n`);
  process.exit(1);
});
socket.on("close", () => process.exit(received === 0 ? 1 : 0));
