// WebSocket server used by the common/net tests as an independent peer.
// Prints {"port": N} once it listens on 127.0.0.1; exits when stdin closes.
// Usage: node ws_peer.mjs [--tls CERT KEY]
//
// Every connection echoes text and binary messages, except for these texts:
//   headers            replies with the opening request's headers as JSON
//   ping-me:<payload>  sends a ping frame carrying <payload>
//   close-me:<code>:<reason>  closes with that code and reason
//   big:<n>            sends a binary message of n bytes
//   stall              stops reading from the socket
//   drop               destroys the TCP connection without a close frame
// Pings and pongs the server receives are reported as "ping:<p>" / "pong:<p>".
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
let server;
if (args[0] === '--tls') {
  server = https.createServer({ cert: readFileSync(args[1]), key: readFileSync(args[2]) });
} else {
  server = http.createServer();
}
const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });

wss.on('connection', (ws, req) => {
  ws.on('ping', (data) => ws.send(`ping:${data.toString()}`));
  ws.on('pong', (data) => ws.send(`pong:${data.toString()}`));
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      ws.send(data, { binary: true });
      return;
    }
    const text = data.toString();
    if (text === 'headers') {
      ws.send(JSON.stringify(req.headers));
    } else if (text.startsWith('ping-me:')) {
      ws.ping(text.slice('ping-me:'.length));
    } else if (text.startsWith('close-me:')) {
      const [, code, ...reason] = text.split(':');
      ws.close(Number(code), reason.join(':'));
    } else if (text.startsWith('big:')) {
      ws.send(Buffer.alloc(Number(text.slice(4)), 0x61), { binary: true });
    } else if (text === 'stall') {
      ws._socket.pause();
    } else if (text === 'drop') {
      ws._socket.destroy();
    } else {
      ws.send(text);
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
