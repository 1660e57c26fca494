// @vitest-environment happy-dom

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startPage } from './startPage';

// The desktop start chunk, replaced by a fake that counts how often it is loaded and run.
const desktop = vi.hoisted(() => ({ loads: 0, runDesktop: vi.fn() }));
vi.mock('./desktop/desktopStartup', () => {
  desktop.loads += 1;
  return { runDesktop: desktop.runDesktop };
});

const IPC = '__QUORVEL_IPC__';

describe('page start', () => {
  beforeEach(() => {
    desktop.loads = 0;
    desktop.runDesktop.mockReset().mockResolvedValue(undefined);
    document.body.innerHTML = '<div id="root"></div>';
  });

  afterEach(() => {
    document.body.replaceChildren();
    delete (window as unknown as Record<string, unknown>)[IPC];
    vi.restoreAllMocks();
    vi.resetModules();
  });

  it('the main module creates the interface container inside #root and nowhere else', async () => {
    document.title = 'Quorvel';
    await import('./main');
    const root = document.getElementById('root');
    expect(root?.children.length).toBe(1);
    expect(root?.firstElementChild?.getAttribute('data-testid')).toBe('app-root');
    expect(document.body.children.length).toBe(1);
    expect(document.title).toBe('Quorvel');
  });

  it('refuses to start without the mount element', () => {
    document.body.replaceChildren();
    expect(() => startPage(document)).toThrow('#root');
  });

  it('in a plain browser loads nothing of the desktop start', async () => {
    await import('./main');
    // Give an on-demand load every chance to happen before looking.
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(desktop.loads).toBe(0);
    expect(desktop.runDesktop).not.toHaveBeenCalled();
  });

  it('inside the window shell runs the desktop start once, beside the mounted page', async () => {
    (window as unknown as Record<string, unknown>)[IPC] = {};
    await import('./main');
    await vi.waitFor(() => expect(desktop.runDesktop).toHaveBeenCalledTimes(1));
    expect(desktop.runDesktop).toHaveBeenCalledWith();
    expect(desktop.loads).toBe(1);
    expect(document.querySelector('#root > [data-testid="app-root"]')).not.toBeNull();
  });

  it('logs a failed desktop start instead of leaving the rejection unhandled', async () => {
    const failure = new Error('the bridge could not be built');
    desktop.runDesktop.mockRejectedValue(failure);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      (window as unknown as Record<string, unknown>)[IPC] = {};
      await import('./main');
      await vi.waitFor(() => expect(logged).toHaveBeenCalledTimes(1));
      expect(logged.mock.calls[0]).toContain(failure);
      await new Promise((resolve) => setTimeout(resolve, 10));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });
});
