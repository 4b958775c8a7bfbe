// What a program shows of itself on the test network namespace's links: the SSDP datagrams it
// multicasts (a router's UPnP port-mapping service is found with M-SEARCH queries to
// 239.255.255.250:1900) and the sockets it holds, as ss lists them.
//
//   const ssdp = await listenSsdp();   // before the program starts
//   ...
//   ssdp.seen                          // [{from, text}] every datagram that reached port 1900
//   const own = await ssdp.probe(addr) // a datagram of the test's own to the group, sent from
//                                      // addr and heard: what was sent before it has been seen
//   listeningTcp(pid)                  // ["198.18.0.1:40123", ...] the process's TCP listeners
//   udpSockets(pid)                    // ["0.0.0.0:1900", ...] its UDP sockets
//   candidateSockets(candidates)       // ["198.18.0.1:40123", ...] the local sockets that ICE
//                                      // candidate lines name, in ss's form
//   beyondLoopback(addresses)          // those not on 127.0.0.0/8 or ::1
//   checkSockets(pid, candidates, who) // asserts what ss shows of pid while it holds the
//                                      // connection of those local candidates (see below)
//   await ssdp.close();
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import os from 'node:os';
import { scaled } from './time.mjs';

const SSDP_GROUP = '239.255.255.250';
const SSDP_PORT = 1900;

// A socket of the test's own on port 1900 in the SSDP group of every IPv4 interface that has an
// address (the veth pair's two ends: a datagram sent out of one arrives on the other).
export async function listenSsdp() {
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  const seen = [];
  const waiters = new Set();
  socket.on('message', (msg, rinfo) => {
    seen.push({ from: `${rinfo.address}:${rinfo.port}`, text: msg.toString('latin1') });
    for (const w of [...waiters]) w();
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(SSDP_PORT, () => resolve());
  });
  const joined = [];
  for (const [name, addresses] of Object.entries(os.networkInterfaces())) {
    for (const a of addresses) {
      if (a.family !== 'IPv4' || a.internal) continue;
      socket.addMembership(SSDP_GROUP, a.address);
      joined.push(`${name} ${a.address}`);
    }
  }
  if (!joined.length) throw new Error('no interface to listen for SSDP on');
  const probe = async (from, timeoutMs = 5000) => {
    const text = `M-SEARCH * HTTP/1.1\r\nHOST: ${SSDP_GROUP}:${SSDP_PORT}\r\nMAN: "ssdp:discover"\r\nMX: 1\r\n` +
      `ST: test:probe-${process.pid}-${seen.length}\r\n\r\n`;
    const heard = new Promise((resolve, reject) => {
      const check = () => {
        if (!seen.some((d) => d.text === text)) return;
        waiters.delete(check);
        clearTimeout(timer);
        resolve(text);
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`the test's own SSDP datagram from ${from} was not heard (listening on ${joined.join(', ')})`));
      }, scaled(timeoutMs));
      waiters.add(check);
    });
    const sender = dgram.createSocket('udp4');
    try {
      await new Promise((resolve, reject) => {
        sender.once('error', reject);
        sender.bind(0, from, resolve);
      });
      sender.setMulticastInterface(from);
      await new Promise((resolve, reject) => sender.send(text, SSDP_PORT, SSDP_GROUP, (e) => (e ? reject(e) : resolve())));
    } finally {
      sender.close();
    }
    return heard;
  };
  return { seen, joined, probe, close: () => new Promise((resolve) => socket.close(resolve)) };
}

// The local addresses of the sockets ss lists for `pid` (ss's own form: "198.18.0.1:40123",
// "[::]:40123", "*:40123").
function socketsOf(args, pid) {
  const out = execFileSync('ss', ['-H', '-n', '-p', ...args], { encoding: 'utf8', timeout: 10000 });
  const mine = new RegExp(`[(,]pid=${pid},`);
  const found = [];
  for (const line of out.split('\n')) {
    if (!mine.test(line)) continue;
    // State, Recv-Q, Send-Q, local address, peer address, process.
    const fields = line.trim().split(/\s+/);
    if (fields.length >= 5) found.push(fields[3]);
  }
  return found;
}

export const listeningTcp = (pid) => socketsOf(['-t', '-l'], pid);
export const udpSockets = (pid) => socketsOf(['-u', '-a'], pid);

// A candidate line ("candidate:1 1 udp 2015363327 198.18.0.1 40123 typ host", with or without
// "a=") names its socket by its fifth and sixth fields.
export function candidateSockets(candidates) {
  return candidates.map((c) => {
    const [, , , , address, port] = c.replace(/^a=/, '').trim().split(/\s+/);
    if (!address || !/^\d+$/.test(port ?? '')) throw new Error(`not a candidate line: ${c}`);
    return address.includes(':') ? `[${address}]:${port}` : `${address}:${port}`;
  });
}

export function beyondLoopback(addresses) {
  return addresses.filter((a) => !/^127\.\d+\.\d+\.\d+:\d+$/.test(a) && !/^\[::1\]:\d+$/.test(a));
}

// What ss shows of the program `pid` (named `who`) while it holds a connection whose local
// candidates are `candidates`: no TCP listener beyond loopback and no socket on the SSDP port.
// First ss is seen to list each candidate's UDP socket under the pid, and the test's own SSDP
// socket (of listenSsdp) under the test's pid in the form looked for, so an empty answer means
// that nothing is there, not that ss was asked about the wrong process or read wrongly.
export function checkSockets(pid, candidates, who) {
  const udp = udpSockets(pid);
  for (const socket of candidateSockets(candidates))
    assert.ok(udp.includes(socket), `ss lists no candidate socket ${socket} under pid ${pid}: ${udp.join(' ')}`);
  assert.ok(udpSockets(process.pid).some((a) => a.endsWith(`:${SSDP_PORT}`)), "ss lists no SSDP socket of the test's own");
  assert.deepEqual(beyondLoopback(listeningTcp(pid)), [], `TCP listeners of the ${who}`);
  assert.deepEqual(udp.filter((a) => a.endsWith(`:${SSDP_PORT}`)), [], `SSDP sockets of the ${who}`);
}
