import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { closeHandler, runDesktop, type CloseStep } from './desktopStartup';
import type { CloseRequestHandler } from './hostBridge';

// The bridge is a fake that keeps the close handlers the page registers.
const bridge = vi.hoisted(() => ({
  create: vi.fn(),
  handlers: [] as Array<() => Promise<boolean>>,
}));
vi.mock('./hostBridge', () => ({ createHostBridge: bridge.create }));

// Tells whether a promise has settled by the time already queued work has run.
async function settled(promise: Promise<unknown>): Promise<boolean> {
  let done = false;
  void promise.then(
    () => (done = true),
    () => (done = true),
  );
  await new Promise((resolve) => setTimeout(resolve, 0));
  return done;
}

function deferred(): { promise: Promise<void>; resolve: () => void } {
  let resolve = (): void => {};
  const promise = new Promise<void>((done) => (resolve = done));
  return { promise, resolve };
}

describe('runDesktop', () => {
  beforeEach(() => {
    bridge.handlers = [];
    bridge.create.mockReset().mockResolvedValue({
      onCloseRequested: (handler: () => Promise<boolean>) => bridge.handlers.push(handler),
    });
  });

  it('builds one bridge and registers exactly one close handler', async () => {
    await runDesktop();
    expect(bridge.create).toHaveBeenCalledTimes(1);
    expect(bridge.handlers).toHaveLength(1);
  });

  it('lets the first close request through and refuses every later one', async () => {
    await runDesktop();
    const close = bridge.handlers[0] as CloseRequestHandler;
    const first = close();
    const whileRunning = close();
    expect(await whileRunning).toBe(false);
    expect(await first).toBe(true);
    expect(await close()).toBe(false);
  });

  it('fails when the bridge cannot be built, registering nothing', async () => {
    bridge.create.mockRejectedValue(new Error('module failed to load'));
    await expect(runDesktop()).rejects.toThrow('module failed to load');
    expect(bridge.handlers).toHaveLength(0);
  });
});

describe('closeHandler', () => {
  it('refuses a request at once while the first is still closing, and after it', async () => {
    const flush = deferred();
    const step = vi.fn<CloseStep>(() => flush.promise);
    const close = closeHandler([step]);

    const first = close();
    const second = close();
    expect(await settled(second)).toBe(true);
    expect(await second).toBe(false);
    expect(await settled(first)).toBe(false);

    flush.resolve();
    expect(await first).toBe(true);
    expect(await close()).toBe(false);
    expect(step).toHaveBeenCalledTimes(1);
  });

  it('answers only after every step has finished, running them one after another', async () => {
    const order: string[] = [];
    const gate = deferred();
    const close = closeHandler([
      async () => {
        order.push('flush:start');
        await gate.promise;
        order.push('flush:end');
      },
      async () => {
        order.push('release');
      },
    ]);

    const answer = close();
    expect(await settled(answer)).toBe(false);
    expect(order).toEqual(['flush:start']);
    gate.resolve();
    expect(await answer).toBe(true);
    expect(order).toEqual(['flush:start', 'flush:end', 'release']);
  });

  describe('when a step fails', () => {
    afterEach(() => {
      vi.restoreAllMocks();
    });

    // A step can reject, or throw before it returns a promise at all; neither may keep the window.
    const failures: Array<{ name: string; step: CloseStep; error: unknown }> = [
      {
        name: 'rejects',
        step: () => Promise.reject(new Error('flush failed')),
        error: new Error('flush failed'),
      },
      {
        name: 'throws synchronously',
        step: () => {
          throw new Error('no save queue');
        },
        error: new Error('no save queue'),
      },
      { name: 'rejects with a plain value', step: () => Promise.reject('EIO'), error: 'EIO' },
    ];

    it.each(failures)('is reported, the later steps run and the window may close ($name)', async ({
      step,
      error,
    }) => {
      const report = vi.spyOn(console, 'error').mockImplementation(() => {});
      const release = vi.fn<CloseStep>(async () => {});
      const close = closeHandler([step, release]);

      expect(await close()).toBe(true);
      expect(release).toHaveBeenCalledTimes(1);
      expect(report).toHaveBeenCalledTimes(1);
      expect(report.mock.calls[0]).toContainEqual(error);
      expect(await close()).toBe(false);
    });
  });
});
