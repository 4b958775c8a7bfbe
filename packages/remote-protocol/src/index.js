// Strict schemas of the workspace protocol: bridge commands and messages on the
// control channel, the page-level commands a viewer sends into a captured
// application and the page-level messages it gets back. Every object schema is
// strict, so an unknown member fails. String lengths are JavaScript lengths,
// that is UTF-16 code units.
import { z } from "zod";
import { surfaceSchema, videoCommandSchema, videoMessageSchema } from "./video.js";
import { MAX_SAFE_INTEGER, nonNegativeInt, strictType, text, uuidSchema } from "./base.js";

export { MAX_SAFE_INTEGER, uuidSchema };
export * from "./video.js";

export const MAX_UPLOAD_BYTES = 100 * 1024 * 1024;
const MAX_FILE_BYTES = 20 * 1024 * 1024;
const MAX_CSS_UNITS = 12 * 1024 * 1024;
const MAX_IMAGE_BYTES = 4194304;
const MAX_EVENT_UNITS = 16 * 1024 * 1024;


const sequenceSchema = z.number().int().min(1).max(MAX_SAFE_INTEGER);
const unitSchema = z.number().min(0).max(1);

// ---------------------------------------------------------------- focus and selection

export const selectionSchema = z
  .strictObject({
    start: z.number().int().min(0).max(1e6),
    end: z.number().int().min(0).max(1e6),
    direction: z.enum(["forward", "backward", "none"]),
  })
  .refine((s) => s.start <= s.end, { message: "Selection start is after its end." });

export const domPointSchema = z.strictObject({
  nodeId: nonNegativeInt,
  offset: z.number().int().min(0).max(1e6),
});

export const domSelectionSchema = z.strictObject({ anchor: domPointSchema, focus: domPointSchema });

export const focusSchema = z.discriminatedUnion("kind", [
  z.strictObject({
    kind: z.literal("password"),
    nodeId: nonNegativeInt,
    length: z.number().int().min(0).max(1e6),
    selection: selectionSchema.nullable(),
  }),
  z.strictObject({
    kind: z.literal("control"),
    nodeId: nonNegativeInt,
    value: text(1e6),
    selection: selectionSchema.nullable(),
  }),
  z.strictObject({
    kind: z.literal("editable"),
    nodeId: nonNegativeInt,
    selection: domSelectionSchema.nullable(),
  }),
  z.strictObject({ kind: z.literal("proxy") }),
]);

// The header every recorder event text must carry; further members are allowed.
export const eventHeaderSchema = z.looseObject({
  type: z.number().int().min(0).max(6),
  timestamp: z.number(),
  data: z.unknown(),
});

// ---------------------------------------------------------------- page input

export const keyNames = [
  "Enter", "Backspace", "Delete", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home",
  "End", "PageUp", "PageDown", "Tab", "Escape", "a", "z", "y",
];

export const keyInputSchema = strictType("key", {
  stream: uuidSchema,
  key: z.enum(keyNames),
  modifiers: z.number().int().min(0).max(15),
  nodeId: nonNegativeInt.optional(),
  sequence: sequenceSchema.optional(),
});
export const contextMenuInputSchema = strictType("contextmenu", {
  stream: uuidSchema,
  nodeId: nonNegativeInt,
  rx: unitSchema,
  ry: unitSchema,
});
export const selectionInputSchema = strictType("selection", {
  stream: uuidSchema,
  nodeId: nonNegativeInt,
  selection: z.union([selectionSchema, domSelectionSchema]),
  sequence: sequenceSchema.optional(),
});
export const hoverInputSchema = strictType("hover", { stream: uuidSchema, x: unitSchema, y: unitSchema });
export const scrollInputSchema = strictType("scroll", {
  stream: uuidSchema,
  nodeId: nonNegativeInt,
  rx: unitSchema,
  ry: unitSchema,
  dx: z.number().min(-2000).max(2000),
  dy: z.number().min(-2000).max(2000),
});
export const clickInputSchema = strictType("click", {
  stream: uuidSchema,
  nodeId: nonNegativeInt,
  rx: unitSchema,
  ry: unitSchema,
  sequence: sequenceSchema.optional(),
});
export const textInputSchema = strictType("text", {
  stream: uuidSchema,
  text: text(16000, 1),
  nodeId: nonNegativeInt.optional(),
  sequence: sequenceSchema.optional(),
});

export const inputSchema = z.discriminatedUnion("type", [
  keyInputSchema, contextMenuInputSchema, selectionInputSchema, hoverInputSchema,
  scrollInputSchema, clickInputSchema, textInputSchema,
]);

// ---------------------------------------------------------------- bridge level

export const applicationModeSchema = z.enum(["stream", "dom"]);

const ICON_PREFIX = "data:image/png;base64,";
const ICON_HEAD = "iVBORw0KGgoAAAANSUhEUgAAACAAAAAg"; // PNG signature and a 32x32 header
const PADDED_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export const applicationIconSchema = z
  .string()
  .max(10946)
  .refine(
    (s) => s.startsWith(ICON_PREFIX + ICON_HEAD) && PADDED_BASE64.test(s.slice(ICON_PREFIX.length)),
    { message: "The icon must be a 32 by 32 PNG data URL." },
  );

const streamApplicationIdSchema = z.string().regex(/^stream:[a-f0-9]{32}$/);

export const streamCommandSchema = strictType("discover-apps", {
  refresh: z.boolean(),
  catalog: uuidSchema.optional(),
});

export const streamApplicationSchema = z.strictObject({
  id: streamApplicationIdSchema,
  title: text(200, 1),
  pinned: z.boolean(),
  dom: z.boolean(),
  icon: applicationIconSchema.optional(),
});

export const streamCatalogSchema = strictType("stream-applications", {
  catalog: uuidSchema.optional(),
  applications: z.array(streamApplicationSchema).max(2000),
});

export const streamApplicationIconsSchema = strictType("stream-application-icons", {
  catalog: uuidSchema,
  icons: z
    .array(z.strictObject({ id: streamApplicationIdSchema, icon: applicationIconSchema }))
    .min(1)
    .max(4),
});

export const applicationReadySchema = strictType("application-ready", {
  applicationId: text(200, 1),
  mode: applicationModeSchema,
  dom: z.boolean(),
});

export const errorMessageSchema = strictType("error", { message: text(500) });

export const stateMessageSchema = strictType("state", {
  state: z.enum(["idle", "connecting", "recording", "offline"]),
  message: text(500),
});

export const pairSchema = z.strictObject({ token: z.string().regex(/^[0-9a-f]{64}$/) });
export const pairResultSchema = z.strictObject({ ok: z.boolean() });

// ---------------------------------------------------------------- pickers

const fileNameSchema = text(240, 1);

export const fileActionSchema = z.discriminatedUnion("kind", [
  z.strictObject({
    kind: z.literal("begin"),
    name: fileNameSchema,
    size: z.number().int().min(0).max(MAX_FILE_BYTES),
  }),
  z.strictObject({
    kind: z.literal("chunk"),
    offset: z.number().int().min(0).max(MAX_FILE_BYTES),
    data: z.string().min(4).max(32768).regex(PADDED_BASE64), // ASCII only, so units equal code points,
  }),
  z.strictObject({ kind: z.literal("end") }),
  z.strictObject({ kind: z.literal("complete") }),
  z.strictObject({ kind: z.literal("cancel") }),
]);

export const fileUploadCommandSchema = strictType("file-upload", {
  stream: uuidSchema,
  id: uuidSchema,
  sequence: sequenceSchema,
  action: fileActionSchema,
});

export const fileOptionsSchema = z.strictObject({
  multiple: z.boolean(),
  accept: text(2000),
});

export const directoryOptionsSchema = z.strictObject({
  multiple: z.boolean(),
  defaultPath: text(4096).nullable().optional(),
});

const uploadEvent = (event, shape) =>
  strictType("file-upload", { stream: uuidSchema, id: uuidSchema, event: z.literal(event), ...shape });

export const fileUploadMessageSchema = z.discriminatedUnion("event", [
  uploadEvent("open", { options: fileOptionsSchema }),
  uploadEvent("closed", {}),
  uploadEvent("ack", { sequence: sequenceSchema, ok: z.boolean(), message: text(500) }),
]);

export const directoryActionSchema = z.discriminatedUnion("kind", [
  z.strictObject({ kind: z.literal("roots") }),
  z.strictObject({ kind: z.literal("browse"), path: text(4096) }),
  z.strictObject({
    kind: z.literal("select"),
    paths: z.array(text(4096, 1)).min(1).max(32),
  }),
  z.strictObject({ kind: z.literal("cancel") }),
]);

export const directoryPickerCommandSchema = strictType("directory-picker", {
  stream: uuidSchema,
  id: uuidSchema,
  action: directoryActionSchema,
});

export const directoryViewSchema = z.strictObject({
  location: z.enum(["directory", "computer"]),
  path: text(4096),
  parent: text(4096).nullable(),
  entries: z
    .array(z.strictObject({ name: text(1024), path: text(4096) }))
    .max(500),
  multiple: z.boolean(),
  error: text(500),
});

export const directoryPickerMessageSchema = strictType("directory-picker", {
  stream: uuidSchema,
  id: uuidSchema,
  view: directoryViewSchema.nullable(),
});

// ---------------------------------------------------------------- menus and dialogs

export const menuSchema = z.strictObject({
  id: uuidSchema,
  items: z
    .array(
      z.strictObject({
        id: text(80),
        parent: text(80),
        label: text(1000),
        type: z.enum(["normal", "separator", "submenu", "checkbox", "radio"]),
        enabled: z.boolean(),
        checked: z.boolean(),
        accelerator: text(100),
      }),
    )
    .max(200),
});

export const menuCommandSchema = strictType("native-menu", {
  stream: uuidSchema,
  id: uuidSchema,
  item: text(80).nullable(),
});

export const menuMessageSchema = strictType("native-menu", {
  stream: uuidSchema,
  menu: menuSchema.nullable(),
});

export const respondDialogSchema = strictType("respond-dialog", {
  stream: uuidSchema,
  dialogId: uuidSchema,
  accept: z.boolean(),
  promptText: text(2000),
});

export const dialogMessageSchema = strictType("dialog", {
  stream: uuidSchema,
  dialog: z
    .strictObject({
      id: uuidSchema,
      kind: z.enum(["alert", "confirm", "prompt", "beforeunload"]),
      message: text(20000),
      defaultPrompt: text(2000),
    })
    .nullable(),
});

// ---------------------------------------------------------------- styles

export const stylePatchesSchema = z
  .array(
    z.strictObject({
      nodeId: nonNegativeInt,
      css: text(MAX_CSS_UNITS),
      media: text(4000),
      disabled: z.boolean(),
    }),
  )
  .max(256)
  .refine((sheets) => sheets.reduce((sum, p) => sum + p.css.length, 0) <= MAX_CSS_UNITS, {
    message: "The style sheets are too large.",
  });

export const stylesMessageSchema = strictType("styles", { stream: uuidSchema, sheets: stylePatchesSchema });

// ---------------------------------------------------------------- surfaces


const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
export const imageBytesSchema = z
  .instanceof(Uint8Array)
  .refine((b) => b.length >= 8 && b.length <= MAX_IMAGE_BYTES && PNG_SIGNATURE.every((v, i) => b[i] === v), {
    message: "The image must be PNG data of at most 4 MiB.",
  });

export const surfaceFrameSchema = surfaceSchema.extend({
  imageId: z.string().regex(/^[0-9a-f]{64}$/),
  image: imageBytesSchema.optional(),
});

// A surfaces message as the viewer holds it once a media packet is taken apart
// (see decodeMediaPacket): each `image` is the attachment's bytes.
export const surfacesMessageSchema = strictType("surfaces", {
  stream: uuidSchema,
  frames: z.array(surfaceFrameSchema).max(32),
});

// ---------------------------------------------------------------- window resize and window stream

export const windowResizeCommandSchema = strictType("resize-window", {
  stream: uuidSchema,
  sequence: sequenceSchema,
  width: z.number().int().min(160).max(8192),
  height: z.number().int().min(120).max(8192),
});

export const windowResizeResultSchema = z.discriminatedUnion("status", [
  z.strictObject({
    status: z.literal("resized"),
    width: z.number().int().min(1).max(32768),
    height: z.number().int().min(1).max(32768),
  }),
  z.strictObject({ status: z.literal("failed"), message: text(500, 1) }),
]);

export const windowResizedMessageSchema = strictType("window-resized", {
  stream: uuidSchema,
  sequence: sequenceSchema,
  result: windowResizeResultSchema,
});

// The service origins whose screen pages a window-stream may point at.
let serviceOrigins = [];

// Sets the (at most two) service origins, e.g. ["https://service.example"].
export function configureServiceOrigins(origins) {
  if (!Array.isArray(origins) || origins.length > 2) throw new TypeError("expected at most two origins");
  serviceOrigins = origins.map((o) => new URL(o).origin);
}

function isServicePageUrl(text) {
  if (text.length > 4096) return false;
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return serviceOrigins.includes(url.origin) && url.pathname === "/" && !url.username && !url.password;
}

export const streamFrameSchema = strictType("window-stream", {
  url: z.string().refine(isServicePageUrl, { message: "The stream page is not on the service." }),
  resize: z
    .strictObject({ stream: uuidSchema, window: z.string().regex(/^window:[1-9][0-9]{0,19}:0$/) })
    .optional(),
});

// ---------------------------------------------------------------- page control and operations

export const operationCommandSchema = z.discriminatedUnion("type", [
  streamCommandSchema,
  strictType("close-tab", { id: text(200, 1) }),
  strictType("select-app", { id: text(200, 1) }),
  strictType("app-action", { action: z.enum(["open", "sync", "disconnect"]) }),
  strictType("select", { id: text(200, 1) }),
]);

export const operationSchema = strictType("operation", { id: uuidSchema, command: operationCommandSchema });

export const controlSchema = z.discriminatedUnion("type", [
  strictType("sync", {}),
  operationSchema,
  respondDialogSchema,
  ...operationCommandSchema.options,
]);

// Every page-level command a viewer may build.
export const commandSchema = z.discriminatedUnion("type", [
  ...inputSchema.options,
  ...controlSchema.options,
  fileUploadCommandSchema,
  directoryPickerCommandSchema,
  menuCommandSchema,
  videoCommandSchema,
  windowResizeCommandSchema,
]);

const UNSCOPED_TYPES = new Set(["operation", "open", "discover-apps", "select-app", "app-action", "close-tab"]);

export const applicationInputSchema = commandSchema.refine((c) => !UNSCOPED_TYPES.has(c.type), {
  message: "Only scoped player input is accepted.",
});

export const bridgeCommandSchema = z.discriminatedUnion("type", [
  streamCommandSchema,
  strictType("application-open", {
    id: uuidSchema,
    applicationId: z.string().regex(/^stream:(desktop|[a-f0-9]{32})$/),
    mode: applicationModeSchema,
  }),
  strictType("application-input", { id: uuidSchema, command: applicationInputSchema }),
  strictType("application-detach", { id: uuidSchema }),
]);

// ---------------------------------------------------------------- page-level messages

export const tabsMessageSchema = strictType("tabs", {
  active: text(200),
  tabs: z
    .array(
      z.strictObject({
        id: text(200, 1),
        kind: z.enum(["application", "browser"]),
        title: text(200),
        site: text(300),
        blocked: z.boolean().optional(),
      }),
    )
    .max(64),
});

export const operationResultSchema = strictType("operation-result", {
  id: uuidSchema,
  ok: z.boolean(),
  message: text(500),
});

export const focusMessageSchema = strictType("focus", {
  stream: uuidSchema,
  sequence: nonNegativeInt,
  focus: focusSchema,
});

export const clipboardMessageSchema = strictType("clipboard", {
  stream: uuidSchema,
  sequence: sequenceSchema,
  text: text(1e6),
});

export const eventMessageSchema = strictType("event", {
  stream: uuidSchema,
  event: text(MAX_EVENT_UNITS),
});

export const resetMessageSchema = strictType("reset", { stream: uuidSchema });

export const messageSchema = z.union([
  tabsMessageSchema,
  operationResultSchema,
  focusMessageSchema,
  clipboardMessageSchema,
  eventMessageSchema,
  resetMessageSchema,
  fileUploadMessageSchema,
  directoryPickerMessageSchema,
  menuMessageSchema,
  dialogMessageSchema,
  stylesMessageSchema,
  surfacesMessageSchema,
  videoMessageSchema,
  windowResizedMessageSchema,
  streamFrameSchema,
  stateMessageSchema,
  errorMessageSchema,
  streamCatalogSchema,
]);

export const applicationMessageSchema = z.union([messageSchema, applicationReadySchema]);

export const bridgeMessageSchema = z.union([
  streamCatalogSchema,
  streamApplicationIconsSchema,
  errorMessageSchema,
  strictType("application-message", { id: uuidSchema, message: applicationMessageSchema }),
  surfacesMessageSchema,
]);

// ---------------------------------------------------------------- media packets

// Takes a binary media packet apart: a 4-byte big-endian JSON length, the
// surfaces message, then the PNG attachments back to back. Each frame's image
// reference {$bytes, length} is replaced by the attachment's bytes. Throws on a
// malformed packet; validate the result with surfacesMessageSchema.
export function decodeMediaPacket(packet) {
  const bytes = packet instanceof Uint8Array ? packet : new Uint8Array(packet);
  if (bytes.length < 4) throw new RangeError("media packet too short");
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, false);
  if (4 + length > bytes.length) throw new RangeError("media packet JSON length exceeds the packet");
  const message = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes.subarray(4, 4 + length)));
  const attachments = [];
  let offset = 4 + length;
  const frames = Array.isArray(message?.frames) ? message.frames : [];
  for (const frame of frames) {
    const ref = frame?.image;
    if (ref === undefined) continue;
    if (ref === null || typeof ref !== "object" || ref.$bytes !== attachments.length ||
        !Number.isInteger(ref.length) || ref.length < 0 || offset + ref.length > bytes.length) {
      throw new RangeError("media packet attachment reference is invalid");
    }
    attachments.push(bytes.subarray(offset, offset + ref.length));
    frame.image = attachments[attachments.length - 1];
    offset += ref.length;
  }
  if (offset !== bytes.length) throw new RangeError("media packet has trailing bytes");
  return message;
}
