// The viewer's end of the desktop's DOM control channel "ov-control-v1", for a page in a
// browser. A classic script (no module), so that a test can inject it into a blank page and a
// viewer page can load it with a script tag; it defines window.ovChannel:
//
//   ovChannel.sender(channel)          {send(value)}: one JSON message as text frames
//                                      [id, index, count, text], ids from 1, slices of at most
//                                      8000 UTF-16 units (never inside a surrogate pair)
//   ovChannel.receiver({text, binary, fault})
//                                      a data channel's onmessage handler: text(id, frames, value)
//                                      for each joined JSON message, binary(id, chunks, length) for
//                                      each binary message joined from its chunks (12 bytes of id,
//                                      index and count, big-endian, then the payload), fault(text)
//                                      for a chunk out of order
//   ovChannel.join(chunks, length)     the chunks of a binary message as one Uint8Array
//   ovChannel.readPacket(bytes)        a media packet: 4 bytes of JSON length (big-endian), the
//                                      JSON, then the PNGs of its frames in order; gives
//                                      {message, images: [{index, length, png, bytes}], rest}, or
//                                      null when it is not one (png: the bytes start with the PNG
//                                      signature)
(() => {
  const SLICE = 8000;

  const split = (s) => {
    const slices = [];
    let at = 0;
    do {
      let end = Math.min(s.length, at + SLICE);
      if (end < s.length && end > at && s.charCodeAt(end - 1) >= 0xd800 && s.charCodeAt(end - 1) < 0xdc00) end -= 1;
      slices.push(s.slice(at, end));
      at = end;
    } while (at < s.length);
    return slices;
  };

  const sender = (channel) => {
    let nextId = 1;
    return {
      send(value) {
        const slices = split(JSON.stringify(value));
        const id = nextId++;
        slices.forEach((p, i) => channel.send(JSON.stringify([id, i, slices.length, p])));
      },
    };
  };

  const receiver = ({ text, binary, fault = () => {} }) => {
    const open = { id: null, slices: [], count: 0 };
    const chunks = new Map();
    return (e) => {
      if (typeof e.data === "string") {
        const [id, index, count, data] = JSON.parse(e.data);
        if (index === 0) {
          open.id = id;
          open.slices = [];
          open.count = count;
        }
        open.slices.push(data);
        if (open.slices.length === count) text(id, count, JSON.parse(open.slices.join("")));
        return;
      }
      const view = new DataView(e.data);
      const id = view.getUint32(0), index = view.getUint32(4), count = view.getUint32(8);
      let m = chunks.get(id);
      if (!m) {
        m = { chunks: [], length: 0 };
        chunks.set(id, m);
      }
      if (index !== m.chunks.length) fault(`chunk ${index} of ${id} out of order`);
      const payload = new Uint8Array(e.data, 12);
      m.chunks.push(payload);
      m.length += payload.length;
      if (m.chunks.length === count) {
        chunks.delete(id);
        binary(id, m.chunks, m.length);
      }
    };
  };

  const join = (chunks, length) => {
    const joined = new Uint8Array(length);
    let at = 0;
    for (const p of chunks) {
      joined.set(p, at);
      at += p.length;
    }
    return joined;
  };

  // A media packet: the JSON's length in 4 big-endian bytes, the JSON, then the attachments
  // ({"$bytes": index, length} in the frames) one after the other.
  const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const readPacket = (bytes) => {
    if (bytes.length < 4) return null;
    const n = ((bytes[0] << 24) >>> 0) + (bytes[1] << 16) + (bytes[2] << 8) + bytes[3];
    if (4 + n > bytes.length) return null;
    let message;
    try {
      message = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + n)));
    } catch {
      return null;
    }
    const refs = [];
    for (const f of (message && message.frames) || []) if (f.image) refs.push(f.image);
    refs.sort((a, b) => a.$bytes - b.$bytes);
    const images = [];
    let at = 4 + n;
    for (const r of refs) {
      const png = at + r.length <= bytes.length && PNG.every((b, i) => bytes[at + i] === b);
      images.push({ index: r.$bytes, length: r.length, png, bytes: bytes.subarray(at, at + r.length) });
      at += r.length;
    }
    return { message, images, rest: bytes.length - at };
  };

  window.ovChannel = { sender, receiver, join, readPacket };
})();
