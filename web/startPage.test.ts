// @vitest-environment happy-dom

import { afterEach, describe, expect, it, vi } from 'vitest';
import { startPage } from './startPage';

describe('page start', () => {
  afterEach(() => {
    document.body.replaceChildren();
    vi.resetModules();
  });

  it('the main module creates the interface container inside #root and nowhere else', async () => {
    document.title = 'Quorvel';
    document.body.innerHTML = '<div id="root"></div>';
    await import('./main');
    const root = document.getElementById('root');
    expect(root?.children.length).toBe(1);
    expect(root?.firstElementChild?.getAttribute('data-testid')).toBe('app-root');
    expect(document.body.children.length).toBe(1);
    expect(document.title).toBe('Quorvel');
  });

  it('refuses to start without the mount element', () => {
    expect(() => startPage(document)).toThrow('#root');
  });
});
