// Surfaces and the canvas-video signalling between a captured page and the
// viewer: the strict schemas each end reads, and the desktop's relay check
// (validateVideoMessage) with its fixed texts, one per rule.
import { z } from "zod";
import { MAX_SAFE_INTEGER, nonNegativeInt, strictType, text, uuidSchema } from "./base.js";

const extentSchema = z.number().gt(0).max(32768);
export const rectSchema = z.strictObject({ x: z.number(), y: z.number(), width: extentSchema, height: extentSchema });
export const sizeSchema = z.strictObject({ width: extentSchema, height: extentSchema });
export const surfaceSchema = z.strictObject({
  nodeId: nonNegativeInt,
  rect: rectSchema,
  clip: rectSchema,
  layout: sizeSchema.optional(),
});


export const candidateSchema = z.strictObject({
  candidate: text(4096),
  sdpMid: text(64).nullable(),
  sdpMLineIndex: z.number().int().min(0).max(8).nullable(),
  usernameFragment: text(256).nullable().optional(),
});

export const videoTracksSchema = z
  .array(z.strictObject({ mid: text(64, 1), surface: surfaceSchema }))
  .min(1)
  .max(4)
  .refine(
    (tracks) =>
      new Set(tracks.map((t) => t.mid)).size === tracks.length &&
      new Set(tracks.map((t) => t.surface.nodeId)).size === tracks.length,
    { message: "Track ids and surfaces must be distinct." },
  );

const sdpSchema = text(100000, 1);
const stunSchema = z.string().regex(/^stun:[A-Za-z0-9.-]+:[0-9]{1,5}$/);
const iceSignal = z.strictObject({ kind: z.literal("ice"), candidate: candidateSchema });
const stopSignal = z.strictObject({ kind: z.literal("stop") });
const videoEnvelope = (signal) => strictType("canvas-video", { stream: uuidSchema, id: uuidSchema, signal });

// Page to viewer.
export const videoMessageSchema = videoEnvelope(
  z.discriminatedUnion("kind", [
    z.strictObject({ kind: z.literal("offer"), sdp: sdpSchema, tracks: videoTracksSchema, stun: stunSchema.nullable() }),
    z.strictObject({ kind: z.literal("layout"), tracks: videoTracksSchema }),
    iceSignal,
    stopSignal,
  ]),
);

// Viewer to page.
export const videoCommandSchema = videoEnvelope(
  z.discriminatedUnion("kind", [
    z.strictObject({ kind: z.literal("answer"), sdp: sdpSchema }),
    z.strictObject({ kind: z.literal("ready"), nodeId: z.number().int().min(0).max(MAX_SAFE_INTEGER) }),
    iceSignal,
    stopSignal,
  ]),
);

// ---------------------------------------------------------------- the relay check

// The fixed texts of the relay check. A surface of the wrong shape is the one
// failure without a fixed text: the desktop answers with its JSON reader's text.
export const VIDEO_TEXTS = Object.freeze({
  format: "视频消息格式无效。",
  members: "视频消息字段无效。",
  session: "视频会话无效。",
  direction: "视频信令方向无效。",
  ice: "视频ICE无效。",
  sdp: "视频SDP无效。",
  node: "视频节点无效。",
  tracks: "视频轨道无效。",
  trackCount: "视频轨道数量无效。",
  mid: "视频轨道标识无效。",
  surface: "视频区域无效。",
  stun: "视频STUN无效。",
});

export const VIDEO_DIRECTIONS = Object.freeze({ pageToViewer: "page-to-viewer", viewerToPage: "viewer-to-page" });

const KINDS = {
  "page-to-viewer": ["offer", "layout", "ice", "stop"],
  "viewer-to-page": ["answer", "ready", "ice", "stop"],
};
const SIGNAL_MEMBERS = {
  stop: ["kind"],
  ice: ["kind", "candidate"],
  answer: ["kind", "sdp"],
  ready: ["kind", "nodeId"],
  layout: ["kind", "tracks"],
  offer: ["kind", "sdp", "tracks", "stun"],
};

const objectSchema = z.custom((v) => v !== null && typeof v === "object" && !Array.isArray(v));
const exactly = (names) =>
  z.custom((v) => {
    const keys = Object.keys(v);
    return keys.length === names.length && names.every((n) => Object.hasOwn(v, n));
  });
// Every standard UUID text form: 32 digits, hyphenated, in braces, or as a URN.
const H = "[0-9a-fA-F]";
const HYPHENATED = `${H}{8}-${H}{4}-${H}{4}-${H}{4}-${H}{12}`;
const anyUuidSchema = z
  .string()
  .regex(new RegExp(`^(?:${H}{32}|${HYPHENATED}|\\{${HYPHENATED}\\}|[uU][rR][nN]:[uU][uU][iI][dD]:${HYPHENATED})$`));
const sessionSchema = z.object({ type: z.literal("canvas-video"), stream: anyUuidSchema, id: anyUuidSchema });
const integerWithin = (max) => z.number().refine((n) => Number.isInteger(n) && n >= 0 && n <= max);
const iceValuesSchema = z.object({
  candidate: text(4096),
  sdpMid: text(64).nullable(),
  sdpMLineIndex: integerWithin(8).nullable(),
  usernameFragment: text(256).nullable().optional(),
});
const anyInteger = z.number().refine(Number.isInteger);
const shapeRect = z.strictObject({ x: z.number(), y: z.number(), width: z.number(), height: z.number() });
const shapeSize = z.strictObject({ width: z.number(), height: z.number() });
const surfaceShapeSchema = z.strictObject({
  nodeId: anyInteger.refine((n) => n >= 0),
  rect: shapeRect,
  clip: shapeRect,
  layout: shapeSize.nullable().optional(),
});
const extentOk = (v) => v > 0 && v <= 32768;
const rectOk = (r) => Number.isFinite(r.x) && Number.isFinite(r.y) && extentOk(r.width) && extentOk(r.height);
const surfaceValuesSchema = z.custom(
  (s) => s.nodeId <= MAX_SAFE_INTEGER && rectOk(s.rect) && rectOk(s.clip) && (!s.layout || (extentOk(s.layout.width) && extentOk(s.layout.height))),
);

// "stun:" host ":" port; the host of ASCII letters, digits, "." and "-"; the
// port decimal digits (one leading "+" allowed) up to 65535.
export function validateStunUrl(value) {
  if (typeof value !== "string") return false;
  const match = /^stun:([A-Za-z0-9.-]+):\+?([0-9]+)$/.exec(value);
  return match !== null && Number(match[2]) <= 65535;
}

// A track list: 1 to 4 tracks of distinct mids and distinct surface nodes.
export function validateTracks(tracks) {
  if (!Array.isArray(tracks)) return VIDEO_TEXTS.tracks;
  if (tracks.length < 1 || tracks.length > 4) return VIDEO_TEXTS.trackCount;
  const mids = new Set();
  const nodes = new Set();
  for (const track of tracks) {
    if (!objectSchema.safeParse(track).success) return VIDEO_TEXTS.format;
    if (!exactly(["mid", "surface"]).safeParse(track).success) return VIDEO_TEXTS.members;
    if (!text(64, 1).safeParse(track.mid).success || mids.has(track.mid)) return VIDEO_TEXTS.mid;
    mids.add(track.mid);
    const shape = surfaceShapeSchema.safeParse(track.surface);
    if (!shape.success) return `invalid surface: ${shape.error.issues[0]?.message ?? "wrong shape"}`;
    if (!surfaceValuesSchema.safeParse(shape.data).success || nodes.has(shape.data.nodeId)) return VIDEO_TEXTS.surface;
    nodes.add(shape.data.nodeId);
  }
  return null;
}

// The desktop's check of one canvas-video message on its way through, for the
// direction "page-to-viewer" or "viewer-to-page": null when it passes, else the
// text of the first rule it breaks.
export function validateVideoMessage(value, direction) {
  const kinds = KINDS[direction];
  if (!kinds) throw new TypeError(`unknown video direction ${direction}`);
  if (!objectSchema.safeParse(value).success) return VIDEO_TEXTS.format;
  if (!exactly(["type", "stream", "id", "signal"]).safeParse(value).success) return VIDEO_TEXTS.members;
  if (!sessionSchema.safeParse(value).success) return VIDEO_TEXTS.session;
  const signal = value.signal;
  if (!objectSchema.safeParse(signal).success || typeof signal.kind !== "string" || !kinds.includes(signal.kind)) {
    return VIDEO_TEXTS.direction;
  }
  const kind = signal.kind;
  if (!exactly(SIGNAL_MEMBERS[kind]).safeParse(signal).success) return VIDEO_TEXTS.members;
  if (kind === "ice") {
    const candidate = signal.candidate;
    if (!objectSchema.safeParse(candidate).success) return VIDEO_TEXTS.format;
    const names = ["candidate", "sdpMid", "sdpMLineIndex"];
    if (Object.hasOwn(candidate, "usernameFragment")) names.push("usernameFragment");
    if (!exactly(names).safeParse(candidate).success) return VIDEO_TEXTS.members;
    return iceValuesSchema.safeParse(candidate).success ? null : VIDEO_TEXTS.ice;
  }
  if ((kind === "answer" || kind === "offer") && !text(100000, 1).safeParse(signal.sdp).success) return VIDEO_TEXTS.sdp;
  if (kind === "ready" && !integerWithin(MAX_SAFE_INTEGER).safeParse(signal.nodeId).success) return VIDEO_TEXTS.node;
  if (kind === "offer" || kind === "layout") {
    const tracks = validateTracks(signal.tracks);
    if (tracks !== null) return tracks;
    if (kind === "offer" && signal.stun !== null && !validateStunUrl(signal.stun)) return VIDEO_TEXTS.stun;
  }
  return null;
}
