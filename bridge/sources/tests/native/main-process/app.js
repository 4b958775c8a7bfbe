// An Electron-like main process for the main-process inspector tests, run as
//   node --inspect=127.0.0.1:I app.js --remote-debugging-port=P --user-data-dir=D
// with the stub "electron" of ./modules on NODE_PATH. It listens on P and
// prints {"port":P,"pid":N} once it does. Each stdin line is a JSON request:
//   {"id":N,"window":"owner"|"other"|null,"options":{...}}  opens a dialog
//     (with that window as its parent) and prints {"id":N,"result":...};
//   {"advance":MS}  moves Date.now ahead by MS.
"use strict";
const net = require("node:net");
const readline = require("node:readline");
const electron = require("electron");

const switchValue = (name) => {
  const arg = process.argv.find((a) => a.startsWith(`--${name}=`));
  return arg === undefined ? undefined : arg.slice(name.length + 3);
};
const port = Number(switchValue("remote-debugging-port"));

let offset = 0;
const realNow = Date.now;
Date.now = () => realNow() + offset;

const print = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

const server = net.createServer((socket) => socket.end());
server.listen(port, "127.0.0.1", () => print({ port, pid: process.pid }));

readline.createInterface({ input: process.stdin }).on("line", async (line) => {
  const request = JSON.parse(line);
  if (request.advance !== undefined) {
    offset += request.advance;
    print({ advanced: offset });
    return;
  }
  const window = request.window ? electron.windows[request.window] : undefined;
  const args = window ? [window, request.options] : [request.options];
  try {
    print({ id: request.id, result: await electron.dialog.showOpenDialog(...args) });
  } catch (e) {
    print({ id: request.id, error: String(e?.message ?? e) });
  }
});
process.stdin.on("end", () => process.exit(0));
