import { afterEach, describe, expect, it, vi } from 'vitest';
import { IPC_GLOBAL, type IpcChannel } from './core';
import * as fs from './fs';

type Call = { command: string; payload: unknown; headers: Record<string, string> | undefined };

// A channel that records every call and answers from a table (an Error rejects with its text).
function fakeChannel(answers: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const channel: IpcChannel = {
    label: 'main',
    call: async (command, payload, headers) => {
      calls.push({ command, payload, headers });
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      return answer ?? null;
    },
    listen: async () => async () => {},
  };
  vi.stubGlobal(IPC_GLOBAL, channel);
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('file access', () => {
  it('sends each operation under its name with JSON arguments and option defaults', async () => {
    const calls = fakeChannel({ 'fs.exists': true, 'fs.read_text_file': '{"a":1}' });
    expect(await fs.exists('/akta/a.json')).toBe(true);
    expect(await fs.readTextFile('/akta/a.json')).toBe('{"a":1}');
    await fs.writeTextFile('/akta/a.json', 'ż');
    await fs.copyFile('/akta/a', '/akta/b');
    await fs.rename('/akta/b', '/akta/c');
    await fs.remove('/akta/c');
    await fs.remove('/akta/d', { recursive: true });
    await fs.mkdir('/akta/e');
    await fs.mkdir('/akta/f/g', { recursive: true });
    expect(calls.map(({ command, payload }) => [command, payload])).toEqual([
      ['fs.exists', { path: '/akta/a.json' }],
      ['fs.read_text_file', { path: '/akta/a.json' }],
      ['fs.write_text_file', { path: '/akta/a.json', data: 'ż', options: { append: false, create: true } }],
      ['fs.copy_file', { fromPath: '/akta/a', toPath: '/akta/b' }],
      ['fs.rename', { oldPath: '/akta/b', newPath: '/akta/c' }],
      ['fs.remove', { path: '/akta/c', options: { recursive: false } }],
      ['fs.remove', { path: '/akta/d', options: { recursive: true } }],
      ['fs.mkdir', { path: '/akta/e', options: { recursive: false } }],
      ['fs.mkdir', { path: '/akta/f/g', options: { recursive: true } }],
    ]);
  });

  it('sends bytes raw with the path and options percent-encoded in headers', async () => {
    const calls = fakeChannel();
    const bytes = new Uint8Array([0, 10, 255]);
    await fs.writeFile('/akta/łódź 1.png', bytes);
    await fs.writeFile('/akta/log', bytes, { append: true, create: false });
    expect(calls[0]).toEqual({
      command: 'fs.write_file',
      payload: bytes,
      headers: {
        'x-fs-path': '%2Fakta%2F%C5%82%C3%B3d%C5%BA%201.png',
        'x-fs-options': encodeURIComponent('{"append":false,"create":true}'),
      },
    });
    expect(JSON.parse(decodeURIComponent(calls[1]?.headers?.['x-fs-options'] ?? ''))).toEqual({
      append: true,
      create: false,
    });
    for (const call of calls) {
      for (const value of Object.values(call.headers ?? {})) expect(value).toMatch(/^[\x21-\x7e]*$/);
    }
  });

  it('reads bytes from a raw answer, also from a view into a larger buffer', async () => {
    const buffer = new Uint8Array([9, 1, 2, 3, 9]).buffer;
    fakeChannel({ 'fs.read_file': buffer });
    expect(Array.from(await fs.readFile('/akta/a.bin'))).toEqual([9, 1, 2, 3, 9]);
    fakeChannel({ 'fs.read_file': new Uint8Array(buffer, 1, 3) });
    expect(Array.from(await fs.readFile('/akta/a.bin'))).toEqual([1, 2, 3]);
    fakeChannel({ 'fs.read_file': null });
    await expect(fs.readFile('/akta/a.bin')).rejects.toThrow('no bytes');
  });

  it('lists entries as the host gives them', async () => {
    const entries = [
      { name: 'a.json', isDirectory: false, isFile: true, isSymlink: false },
      { name: 'img', isDirectory: true, isFile: false, isSymlink: false },
    ];
    fakeChannel({ 'fs.read_dir': entries });
    expect(await fs.readDir('/akta')).toEqual(entries);
  });

  it('rejects with the host text unchanged', async () => {
    fakeChannel({ 'fs.remove': new Error('path not allowed by the granted folders: /etc') });
    await expect(fs.remove('/etc')).rejects.toBe('path not allowed by the granted folders: /etc');
  });
});
