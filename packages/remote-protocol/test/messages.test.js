// Schemas whose input is not plain JSON text: media packets carry PNG bytes,
// and window-stream pages depend on the configured service origins.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  configureServiceOrigins, decodeMediaPacket, streamFrameSchema, surfacesMessageSchema, bridgeMessageSchema,
} from "../src/index.js";

const STREAM = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7";
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
const rect = { x: 0, y: 0, width: 10, height: 10 };

function packet(message, attachments) {
  const json = new TextEncoder().encode(JSON.stringify(message));
  const total = 4 + json.length + attachments.reduce((n, a) => n + a.length, 0);
  const bytes = new Uint8Array(total);
  new DataView(bytes.buffer).setUint32(0, json.length, false);
  bytes.set(json, 4);
  let offset = 4 + json.length;
  for (const a of attachments) {
    bytes.set(a, offset);
    offset += a.length;
  }
  return bytes;
}

const frame = (nodeId, image) => ({ clip: rect, ...(image ? { image } : {}), imageId: "ab".repeat(32), nodeId, rect });

test("a media packet is taken apart into a valid unscoped surfaces message", () => {
  const message = { frames: [frame(1, { $bytes: 0, length: PNG.length }), frame(2)], stream: STREAM, type: "surfaces" };
  const decoded = decodeMediaPacket(packet(message, [PNG]));
  assert.deepEqual([...decoded.frames[0].image], [...PNG]);
  assert.equal(decoded.frames[1].image, undefined);
  assert.ok(surfacesMessageSchema.safeParse(decoded).success);
  assert.ok(bridgeMessageSchema.safeParse(decoded).success, "surfaces may arrive unscoped");
});

test("a media packet with a bad reference or a non-PNG image is refused", () => {
  const message = { frames: [frame(1, { $bytes: 1, length: PNG.length })], stream: STREAM, type: "surfaces" };
  assert.throws(() => decodeMediaPacket(packet(message, [PNG])), RangeError);
  const short = { frames: [frame(1, { $bytes: 0, length: PNG.length })], stream: STREAM, type: "surfaces" };
  assert.throws(() => decodeMediaPacket(packet(short, [])), RangeError);
  assert.throws(() => decodeMediaPacket(Uint8Array.from([0, 0, 1, 0, 123])), RangeError);
  const notPng = { frames: [frame(1, { $bytes: 0, length: 8 })], stream: STREAM, type: "surfaces" };
  const decoded = decodeMediaPacket(packet(notPng, [new Uint8Array(8)]));
  assert.equal(surfacesMessageSchema.safeParse(decoded).success, false);
  const asReference = { frames: [frame(1, { $bytes: 0, length: 8 })], stream: STREAM, type: "surfaces" };
  assert.equal(surfacesMessageSchema.safeParse(asReference).success, false, "a reference is not bytes");
});

test("window-stream pages must lie on a configured service origin", () => {
  configureServiceOrigins(["https://service.test", "https://next.service.test"]);
  const ok = (url, resize) => streamFrameSchema.safeParse({ type: "window-stream", url, ...(resize ? { resize } : {}) }).success;
  assert.ok(ok("https://service.test/#mode=app&device=d"));
  assert.ok(ok("https://next.service.test/", { stream: STREAM, window: "window:4194305:0" }));
  assert.equal(ok("https://other.test/"), false);
  assert.equal(ok("https://service.test/screen"), false);
  assert.equal(ok("https://user:pw@service.test/"), false);
  assert.equal(ok("https://service.test/#" + "x".repeat(4096)), false);
  assert.equal(ok("https://service.test/", { stream: STREAM, window: "window:0123:0" }), false);
  assert.throws(() => configureServiceOrigins(["https://a.test", "https://b.test", "https://c.test"]), TypeError);
});

test("application icons must be 32 by 32 PNG data URLs of bounded length", async () => {
  const { applicationIconSchema, streamCatalogSchema } = await import("../src/index.js");
  const head = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAACAAAAAg";
  const icon = (tail) => head + tail;
  assert.ok(applicationIconSchema.safeParse(icon("CAYAAABzenr0AAAA")).success);
  assert.equal(applicationIconSchema.safeParse(icon("CAYAAABzenr0AAA")).success, false, "padding is required");
  assert.equal(applicationIconSchema.safeParse(head.replace("ACAAAAAg", "AEAAAABA") + "CAYAAABzenr0AAAA").success, false,
    "another size is refused");
  assert.equal(applicationIconSchema.safeParse(icon("A".repeat(10946 - head.length + 4))).success, false);
  const entry = { id: "stream:" + "a".repeat(32), title: "Editor", pinned: false, dom: true, icon: icon("CAYAAABzenr0AAAA") };
  assert.ok(streamCatalogSchema.safeParse({ type: "stream-applications", applications: [entry] }).success);
  assert.equal(streamCatalogSchema.safeParse({ type: "stream-applications", applications: [{ ...entry, id: "stream:desktop" }] }).success,
    false, "listed entries carry a hashed id");
  assert.equal(streamCatalogSchema.safeParse({ type: "stream-applications", applications: Array(2001).fill(entry) }).success, false);
});
