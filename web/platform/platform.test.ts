import { afterEach, describe, expect, it, vi } from 'vitest';
import { IPC_GLOBAL, assetUrl, invoke, type IpcChannel } from './core';
import { getCurrentWindow } from './window';

// A channel that records calls and lets the test raise events, as the shell does.
function fakeChannel(answers: Record<string, unknown> = {}) {
  const calls: { command: string; payload: unknown; headers: Record<string, string> | undefined }[] = [];
  const handlers = new Map<string, Set<(detail: unknown) => unknown>>();
  const channel: IpcChannel & { raise(event: string): Promise<void> } = {
    label: 'main',
    call: async (command, payload, headers) => {
      calls.push({ command, payload, headers });
      const answer = answers[command];
      if (answer instanceof Error) throw answer.message;
      return answer ?? null;
    },
    listen: async (event, handler) => {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(handler);
      return async () => {
        set.delete(handler);
      };
    },
    raise: async (event) => {
      await Promise.all(Array.from(handlers.get(event) ?? []).map((handler) => handler(null)));
    },
  };
  vi.stubGlobal(IPC_GLOBAL, channel);
  return { channel, calls };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('invoke', () => {
  it('sends JSON arguments, an empty object when none, and raw bytes with headers unchanged', async () => {
    const { calls } = fakeChannel({ get_root: '/dane' });
    expect(await invoke<string>('get_root')).toBe('/dane');
    await invoke('set_root', { path: '/x' });
    const bytes = new Uint8Array([0, 255, 10]);
    await invoke('save_file', bytes, { headers: { 'x-file-name': 'akta-a.zip' } });
    expect(calls).toEqual([
      { command: 'get_root', payload: {}, headers: undefined },
      { command: 'set_root', payload: { path: '/x' }, headers: undefined },
      { command: 'save_file', payload: bytes, headers: { 'x-file-name': 'akta-a.zip' } },
    ]);
  });

  it('rejects with the error string as the host sent it', async () => {
    fakeChannel({ open_url: new Error('Command open_url not found') });
    await expect(invoke('open_url', { url: 'x' })).rejects.toBe('Command open_url not found');
  });

  it('throws outside the window shell', async () => {
    await expect(invoke('get_root')).rejects.toThrow();
  });
});

describe('assetUrl', () => {
  it.each([
    ['/home/ala/Teczka/nagranie 1.mp4', 'asset://localhost/%2Fhome%2Fala%2FTeczka%2Fnagranie%201.mp4'],
    ['/dane/Śledztwo #2/a?b.png', 'asset://localhost/%2Fdane%2F%C5%9Aledztwo%20%232%2Fa%3Fb.png'],
  ])('encodes %s whole', (path, expected) => {
    expect(assetUrl(path)).toBe(expected);
  });
});

describe('getCurrentWindow', () => {
  it('destroys the window after a handler that does not prevent the close', async () => {
    const { channel, calls } = fakeChannel();
    const order: string[] = [];
    const appWindow = getCurrentWindow();
    expect(appWindow.label).toBe('main');
    await appWindow.onCloseRequested(async () => {
      await Promise.resolve();
      order.push('handler done');
    });
    await channel.raise('close-requested');
    order.push(...calls.map((call) => call.command));
    expect(order).toEqual(['handler done', 'window.destroy']);
  });

  it('keeps the window when the handler prevents the close or throws', async () => {
    const { channel, calls } = fakeChannel();
    await getCurrentWindow().onCloseRequested((event) => {
      event.preventDefault();
      expect(event.isPreventDefault()).toBe(true);
    });
    await channel.raise('close-requested');
    expect(calls).toEqual([]);

    const second = fakeChannel();
    await getCurrentWindow().onCloseRequested(() => {
      throw new Error('flush failed');
    });
    await expect(second.channel.raise('close-requested')).rejects.toThrow('flush failed');
    expect(second.calls).toEqual([]);
  });

  it('stops handling close requests once unlistened', async () => {
    const { channel, calls } = fakeChannel();
    const unlisten = await getCurrentWindow().onCloseRequested(() => {});
    unlisten();
    await Promise.resolve();
    await channel.raise('close-requested');
    expect(calls).toEqual([]);
  });
});
