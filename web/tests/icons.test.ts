// The application icon in the forms the host is packaged with: the PNG sizes and the two icon
// containers, whose entries are PNG pictures of the sizes their headers claim.

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { expectIconPng } from './png';

const ICONS = fileURLToPath(new URL('../../host/icons/', import.meta.url));

describe('host icons', () => {
  it.each([
    ['32x32.png', 32],
    ['128x128.png', 128],
    ['128x128@2x.png', 256],
  ])('%s is a %i-pixel square RGBA PNG', (name, size) => {
    expect(expectIconPng(readFileSync(`${ICONS}${name}`))).toEqual({ width: size, height: size });
  });

  it('icon.ico holds PNG entries whose sizes match the directory', () => {
    const ico = readFileSync(`${ICONS}icon.ico`);
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2)]).toEqual([0, 1]);
    const count = ico.readUInt16LE(4);
    expect(count).toBeGreaterThan(0);
    const sizes: number[] = [];
    for (let i = 0; i < count; i++) {
      const entry = 6 + 16 * i;
      const claimed = ico.readUInt8(entry) || 256;
      expect(ico.readUInt8(entry + 1) || 256).toBe(claimed);
      const length = ico.readUInt32LE(entry + 8);
      const offset = ico.readUInt32LE(entry + 12);
      expect(offset + length).toBeLessThanOrEqual(ico.length);
      const picture = expectIconPng(ico.subarray(offset, offset + length));
      expect(picture).toEqual({ width: claimed, height: claimed });
      sizes.push(claimed);
    }
    expect(sizes).toContain(32);
    expect(sizes).toContain(256);
  });

  it('icon.icns holds PNG entries of the sizes their types stand for', () => {
    const typeSizes: Record<string, number> = {
      icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic10: 1024,
    };
    const icns = readFileSync(`${ICONS}icon.icns`);
    expect(icns.toString('latin1', 0, 4)).toBe('icns');
    expect(icns.readUInt32BE(4)).toBe(icns.length);
    const seen: string[] = [];
    for (let at = 8; at < icns.length; ) {
      const type = icns.toString('latin1', at, at + 4);
      const length = icns.readUInt32BE(at + 4);
      expect(length).toBeGreaterThan(8);
      expect(at + length).toBeLessThanOrEqual(icns.length);
      const size = typeSizes[type];
      expect(size, `entry type ${type}`).toBeDefined();
      expect(expectIconPng(icns.subarray(at + 8, at + length))).toEqual({ width: size, height: size });
      seen.push(type);
      at += length;
    }
    expect(seen).toEqual(Object.keys(typeSizes));
  });
});
