// Checks the built web root (run `npm run build` first): the page holds exactly its nine
// elements, loads everything from "/", carries no inline code, and ships the application icon.

import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Window } from 'happy-dom';
import { describe, expect, it } from 'vitest';
import { expectIconPng } from './png';

const WEB = fileURLToPath(new URL('..', import.meta.url));
const DIST = `${WEB}dist/`;
const built = existsSync(`${DIST}index.html`);
if (!built) {
  console.warn(`Skipping the web-root checks: ${DIST}index.html is missing; run "npm run build" first.`);
}

const HASHED = (stem: string, ext: string): RegExp =>
  new RegExp(`^/assets/${stem}-[A-Za-z0-9_-]{8}\\.${ext}$`);

interface ExpectedElement {
  tag: string;
  parent: 'HTML' | 'HEAD' | 'BODY' | null;
  attributes: Record<string, string | RegExp>;
}

// The page, element by element, in document order (head and body are only the containers).
const PAGE: ExpectedElement[] = [
  { tag: 'HTML', parent: null, attributes: { lang: 'pl' } },
  { tag: 'META', parent: 'HEAD', attributes: { charset: 'UTF-8' } },
  { tag: 'LINK', parent: 'HEAD', attributes: { rel: 'icon', type: 'image/png', href: '/favicon.png' } },
  {
    tag: 'META',
    parent: 'HEAD',
    attributes: { name: 'viewport', content: 'width=device-width, initial-scale=1.0' },
  },
  { tag: 'TITLE', parent: 'HEAD', attributes: {} },
  {
    tag: 'SCRIPT',
    parent: 'HEAD',
    attributes: { type: 'module', crossorigin: '', src: HASHED('index', 'js') },
  },
  {
    tag: 'LINK',
    parent: 'HEAD',
    attributes: { rel: 'modulepreload', crossorigin: '', href: HASHED('runtime', 'js') },
  },
  {
    tag: 'LINK',
    parent: 'HEAD',
    attributes: { rel: 'stylesheet', crossorigin: '', href: HASHED('index', 'css') },
  },
  { tag: 'DIV', parent: 'BODY', attributes: { id: 'root' } },
];

function parsePage(html: string): Document {
  const window = new Window();
  return new window.DOMParser().parseFromString(html, 'text/html') as unknown as Document;
}

describe.skipIf(!built)('built web root', () => {
  const html = built ? readFileSync(`${DIST}index.html`, 'utf8') : '';
  const doc = parsePage(html);
  const elements = [...doc.querySelectorAll('*')].filter(
    (element) => element.tagName !== 'HEAD' && element.tagName !== 'BODY',
  );

  it('is an HTML5 document holding exactly the nine elements in order', () => {
    expect(html.trimStart().toLowerCase().startsWith('<!doctype html>')).toBe(true);
    expect(elements.map((element) => element.tagName)).toEqual(PAGE.map((row) => row.tag));
  });

  it.each(PAGE.map((row, index) => [index + 1, row.tag, row] as const))(
    'element %i (%s) has exactly its attributes',
    (index, _tag, row) => {
      const element = elements[index - 1];
      expect(element).toBeDefined();
      if (element === undefined) return;
      expect(element.parentElement?.tagName ?? null).toBe(row.parent);
      const names = element.getAttributeNames().sort();
      expect(names).toEqual(Object.keys(row.attributes).sort());
      for (const [name, value] of Object.entries(row.attributes)) {
        const actual = element.getAttribute(name);
        if (value instanceof RegExp) expect(actual).toMatch(value);
        else expect(actual).toBe(value);
      }
    },
  );

  it('has the title "Quorvel", an empty mount element and no inline code', () => {
    expect(doc.title).toBe('Quorvel');
    expect(doc.getElementById('root')?.childNodes.length).toBe(0);
    expect(doc.querySelector('script')?.textContent).toBe('');
    expect(doc.querySelectorAll('[style]').length).toBe(0);
    // The parser drops nothing we look for here, but check the source too: a fallback for
    // browsers without scripts, a base element or an inline style must never be written.
    expect(html).not.toMatch(/<(style|noscript|base)\b/i);
  });

  it('names files that exist, and the main module imports the preloaded runtime chunk', () => {
    const src = doc.querySelector('script')?.getAttribute('src') ?? '';
    const runtime = doc.querySelector('link[rel=modulepreload]')?.getAttribute('href') ?? '';
    const sheet = doc.querySelector('link[rel=stylesheet]')?.getAttribute('href') ?? '';
    for (const path of [src, runtime, sheet]) {
      expect(existsSync(`${DIST}${path.slice(1)}`), path).toBe(true);
    }
    const main = readFileSync(`${DIST}${src.slice(1)}`, 'utf8');
    expect(main).toContain(`"./${runtime.slice('/assets/'.length)}"`);
  });

  it('names every built asset stem-hash.ext', () => {
    for (const name of readdirSync(`${DIST}assets`)) {
      expect(name).toMatch(/^[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+$/);
    }
  });

  it('ships the icon unchanged: 64 × 64 RGBA with only IHDR, IDAT and IEND', () => {
    const shipped = readFileSync(`${DIST}favicon.png`);
    expect(shipped.equals(readFileSync(`${WEB}public/favicon.png`))).toBe(true);
    expect(expectIconPng(shipped)).toEqual({ width: 64, height: 64 });
  });
});
