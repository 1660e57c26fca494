// A reader of PNG structure for tests: the chunk list, the header fields and the CRC of every
// chunk. It decodes no pixels.

export interface PngChunk {
  type: string;
  length: number;
  crcOk: boolean;
}

export interface PngInfo {
  chunks: PngChunk[];
  width: number;
  height: number;
  bitDepth: number;
  colourType: number;
  interlace: number;
}

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const byte of bytes) c = (CRC_TABLE[(c ^ byte) & 0xff] ?? 0) ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export function readPng(bytes: Uint8Array): PngInfo {
  if (bytes.length < 8 || SIGNATURE.some((value, i) => bytes[i] !== value)) {
    throw new Error('not a PNG signature');
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const chunks: PngChunk[] = [];
  let header: Uint8Array | undefined;
  let at = 8;
  while (at < bytes.length) {
    if (at + 12 > bytes.length) throw new Error(`truncated chunk at ${at}`);
    const length = view.getUint32(at);
    if (at + 12 + length > bytes.length) throw new Error(`chunk at ${at} runs past the end`);
    const typeAndData = bytes.subarray(at + 4, at + 8 + length);
    const type = String.fromCharCode(...typeAndData.subarray(0, 4));
    const crcOk = crc32(typeAndData) === view.getUint32(at + 8 + length);
    chunks.push({ type, length, crcOk });
    if (type === 'IHDR') header = typeAndData.subarray(4);
    at += 12 + length;
  }
  if (header === undefined || header.length !== 13) throw new Error('no valid IHDR');
  const h = new DataView(header.buffer, header.byteOffset, header.byteLength);
  return {
    chunks,
    width: h.getUint32(0),
    height: h.getUint32(4),
    bitDepth: h.getUint8(8),
    colourType: h.getUint8(9),
    interlace: h.getUint8(12),
  };
}

// Checks the one form every icon picture of the project has: 8-bit RGBA, not interlaced, only
// IHDR, one IDAT and IEND, every CRC right. Returns the picture's size.
export function expectIconPng(bytes: Uint8Array): { width: number; height: number } {
  const info = readPng(bytes);
  const problems: string[] = [];
  const types = info.chunks.map((chunk) => chunk.type).join(',');
  if (types !== 'IHDR,IDAT,IEND') problems.push(`chunks ${types}`);
  if (info.chunks.some((chunk) => !chunk.crcOk)) problems.push('bad CRC');
  if (info.bitDepth !== 8) problems.push(`bit depth ${info.bitDepth}`);
  if (info.colourType !== 6) problems.push(`colour type ${info.colourType}`);
  if (info.interlace !== 0) problems.push('interlaced');
  if (problems.length > 0) throw new Error(`not an icon PNG: ${problems.join('; ')}`);
  return { width: info.width, height: info.height };
}
