// PNG files made on the fly for the scenarios and benchmarks that serve outside pictures.
import { crc32, deflateSync } from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body) >>> 0);
  return Buffer.concat([length, body, crc]);
}

function png(width, height, depth, colour, raw) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([depth, colour, 0, 0, 0], 8);
  return Buffer.concat([SIGNATURE, chunk("IHDR", header), chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

// A one-bit grey PNG of side x side, all black: a few tens of KB that decode to gigabytes.
export function hugePng(side) {
  return png(side, side, 1, 0, Buffer.alloc((1 + Math.ceil(side / 8)) * side));
}

// An RGBA logo of side x side: the left half transparent, the right half opaque red.
export function logoPng(side) {
  const row = Buffer.alloc(1 + side * 4);
  for (let x = Math.floor(side / 2); x < side; x++) row.set([230, 40, 40, 255], 1 + x * 4);
  return png(side, side, 8, 6, Buffer.concat(Array.from({ length: side }, () => row)));
}
