import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ImageLinkError } from '../media/imageLinkErrors';
import { createHostBridge, displayPath, errorText, isDesktopShell, type HostBridge } from './hostBridge';

// The window shell's page-side modules, replaced by fakes that record every call.
type CloseListener = (event: { preventDefault(): void }) => void | Promise<void>;
const shell = vi.hoisted(() => ({
  invoke: vi.fn(),
  destroy: vi.fn(),
  onCloseRequested: vi.fn(),
  fs: {
    exists: vi.fn(),
    readTextFile: vi.fn(),
    writeTextFile: vi.fn(),
    readFile: vi.fn(),
    writeFile: vi.fn(),
    copyFile: vi.fn(),
    rename: vi.fn(),
    remove: vi.fn(),
    mkdir: vi.fn(),
    readDir: vi.fn(),
  },
}));
vi.mock('../platform/core', () => ({ invoke: shell.invoke }));
vi.mock('../platform/window', () => ({
  getCurrentWindow: () => ({
    label: 'main',
    onCloseRequested: shell.onCloseRequested,
    destroy: shell.destroy,
  }),
}));
vi.mock('../platform/fs', () => shell.fs);

const IPC = '__QUORVEL_IPC__';

describe('isDesktopShell', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('is false where no window object exists', () => {
    expect('window' in globalThis).toBe(false);
    expect(isDesktopShell()).toBe(false);
  });

  it.each([
    ['a plain browser window', {}, false],
    ['the channel object', { [IPC]: { postMessage() {} } }, true],
    ['the channel property holding undefined', { [IPC]: undefined }, true],
    ['the channel property holding null', { [IPC]: null }, true],
    ['an inherited channel property', Object.create({ [IPC]: 1 }) as object, true],
    ['a differently named property', { __QUORVEL_IPC: {} }, false],
  ])('with %s: %s', (_name, window, expected) => {
    vi.stubGlobal('window', window);
    expect(isDesktopShell()).toBe(expected);
  });

  it('is false when the global window is null', () => {
    vi.stubGlobal('window', null);
    expect(isDesktopShell()).toBe(false);
  });
});

describe('errorText', () => {
  it.each([
    ['an error', new Error('Brak dostępu'), 'Brak dostępu'],
    ['an error with an empty message', new Error(''), ''],
    ['an error subclass', new TypeError('zły typ'), 'zły typ'],
    ['a string', 'Folder nie istnieje.', 'Folder nie istnieje.'],
    ['an empty string', '', ''],
    ['undefined', undefined, 'nieznany błąd'],
    ['null', null, 'nieznany błąd'],
    ['a number', 404, 'nieznany błąd'],
    ['a plain object with a message', { message: 'udaje błąd' }, 'nieznany błąd'],
  ])('of %s', (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});

describe('displayPath', () => {
  it.each([
    ['C:\\Users/ola/akta/sprawa.json', 'C:\\Users\\ola\\akta\\sprawa.json'],
    ['z:\\a/b/c', 'z:\\a\\b\\c'],
    ['\\\\serwer/udział/akta', '\\\\serwer\\udział\\akta'],
    ['/home/ola/akta/sprawa.json', '/home/ola/akta/sprawa.json'],
    ['C:/Users/ola', 'C:/Users/ola'],
    ['C:', 'C:'],
    ['1:\\a/b', '1:\\a/b'],
    ['\\a/b', '\\a/b'],
    ['', ''],
  ])('%j is shown as %j', (path, expected) => {
    expect(displayPath(path)).toBe(expected);
  });
});

describe('HostBridge', () => {
  let bridge: HostBridge;

  beforeEach(async () => {
    vi.resetAllMocks();
    shell.invoke.mockResolvedValue(null);
    shell.onCloseRequested.mockResolvedValue(() => {});
    shell.destroy.mockResolvedValue(undefined);
    bridge = await createHostBridge();
  });

  it('has its members in order', () => {
    expect(Object.keys(bridge)).toEqual([
      'fs', 'pickFolder', 'grant', 'loadRoot', 'saveRoot', 'machineId', 'reveal', 'revealFile',
      'openUrl', 'saveFile', 'revealSaved', 'fetchImage', 'onCloseRequested', 'closeWindow', 'reload',
    ]);
    expect(Object.keys(bridge.fs)).toEqual([
      'exists', 'readText', 'writeText', 'readBytes', 'writeBytes', 'appendBytes', 'copy', 'rename',
      'remove', 'mkdir', 'list',
    ]);
  });

  it('makes a new object on every call', async () => {
    expect(await createHostBridge()).not.toBe(bridge);
  });

  describe('commands', () => {
    it.each([
      ['pickFolder', ['Wybierz folder akt'], 'pick_folder', { title: 'Wybierz folder akt' }],
      ['grant', ['/home/ola/akta'], 'allow_folder', { path: '/home/ola/akta' }],
      ['loadRoot', [], 'get_root', {}],
      ['saveRoot', ['/home/ola/akta'], 'set_root', { path: '/home/ola/akta' }],
      ['machineId', [], 'machine_id', {}],
      ['reveal', ['/home/ola/akta'], 'reveal_folder', { path: '/home/ola/akta' }],
      ['revealFile', ['/home/ola/akta/n.mp4'], 'reveal_media', { path: '/home/ola/akta/n.mp4' }],
      ['openUrl', ['https://example.org/'], 'open_url', { url: 'https://example.org/' }],
      ['revealSaved', ['/tmp/akta-x.zip'], 'reveal_saved', { path: '/tmp/akta-x.zip' }],
    ] as const)('%s sends "%s" with its arguments', async (member, args, command, payload) => {
      shell.invoke.mockResolvedValueOnce('odpowiedź');
      const send = bridge[member] as (...values: readonly string[]) => Promise<unknown>;
      await expect(send(...args)).resolves.toBe('odpowiedź');
      expect(shell.invoke).toHaveBeenCalledExactlyOnceWith(command, payload);
    });

    it.each([
      ['a host sentence', 'Ten folder nie został udostępniony.'],
      ['a refusal of the shell', 'Command get_root not allowed by ACL'],
    ])('reject with %s unchanged', async (_name, text) => {
      shell.invoke.mockRejectedValueOnce(text);
      await expect(bridge.loadRoot()).rejects.toBe(text);
    });

    it('resolve with null as the host answers it', async () => {
      shell.invoke.mockResolvedValueOnce(null);
      await expect(bridge.pickFolder('Wybierz')).resolves.toBeNull();
    });

    it('run side by side without waiting for one another', async () => {
      let answerFirst: (value: string) => void = () => {};
      shell.invoke.mockReturnValueOnce(new Promise((resolve) => (answerFirst = resolve)));
      shell.invoke.mockResolvedValueOnce('id-2');
      const first = bridge.machineId();
      await expect(bridge.machineId()).resolves.toBe('id-2');
      answerFirst('id-1');
      await expect(first).resolves.toBe('id-1');
    });
  });

  describe('saveFile', () => {
    it.each([
      ['raport-śledztwa.zip', 'raport-%C5%9Bledztwa.zip'],
      ["a-z_A.Z~0!9*'().zip", "a-z_A.Z~0!9*'().zip"],
      ['akta sprawy #1/2?.zip', 'akta%20sprawy%20%231%2F2%3F.zip'],
      ['Łódź: ŻÓŁW', '%C5%81%C3%B3d%C5%BA%3A%20%C5%BB%C3%93%C5%81W'],
      ['🔍.zip', '%F0%9F%94%8D.zip'],
      // A name cut inside a surrogate pair still gets a header, with U+FFFD for the half.
      ['akta-\uD83D.zip', 'akta-%EF%BF%BD.zip'],
    ])('sends the bytes with the header for %j', async (name, header) => {
      shell.invoke.mockResolvedValueOnce('/home/ola/akta.zip');
      const blob = new Blob([new Uint8Array([80, 75, 3, 4, 0, 255])]);
      await expect(bridge.saveFile(blob, name)).resolves.toBe('/home/ola/akta.zip');
      expect(shell.invoke).toHaveBeenCalledOnce();
      const [command, body, options] = shell.invoke.mock.calls[0] as [string, Uint8Array, unknown];
      expect(command).toBe('save_file');
      expect(body).toBeInstanceOf(Uint8Array);
      expect([...body]).toEqual([80, 75, 3, 4, 0, 255]);
      expect(options).toEqual({ headers: { 'x-file-name': header } });
      expect(header).toMatch(/^[\x21-\x7e]*$/);
    });

    it('resolves with null when the dialog is cancelled, and passes errors on', async () => {
      shell.invoke.mockResolvedValueOnce(null);
      await expect(bridge.saveFile(new Blob([]), 'a.zip')).resolves.toBeNull();
      shell.invoke.mockRejectedValueOnce('Nie udało się zapisać pliku.');
      await expect(bridge.saveFile(new Blob([]), 'a.zip')).rejects.toBe('Nie udało się zapisać pliku.');
    });
  });

  describe('fetchImage', () => {
    const encode = (text: string): number[] => [...new TextEncoder().encode(text)];

    it('splits the answer and views the image bytes in place', async () => {
      const answer = new Uint8Array([
        ...encode('image/png\nhttps://example.org/a.png\n'), 0x89, 10, 0, 10,
      ]).buffer;
      shell.invoke.mockResolvedValueOnce(answer);
      const image = await bridge.fetchImage('http://example.org/a');
      expect(shell.invoke).toHaveBeenCalledExactlyOnceWith('fetch_image', { url: 'http://example.org/a' });
      expect(image.mime).toBe('image/png');
      expect(image.url).toBe('https://example.org/a.png');
      expect([...image.bytes]).toEqual([0x89, 10, 0, 10]);
      expect(image.bytes.buffer).toBe(answer);
    });

    it.each([
      ['an empty media type and URL', [10, 10, 1, 2], '', '', [1, 2]],
      ['no image bytes', [...encode('image/gif\nu\n')], 'image/gif', 'u', []],
      ['invalid UTF-8 in the URL', [...encode('image/webp\nhttps://x/'), 0xff, 10, 7], 'image/webp', 'https://x/\uFFFD', [7]],
      ['a byte-order mark kept as text', [0xef, 0xbb, 0xbf, ...encode('a\nb\n')], '\uFEFFa', 'b', []],
    ])('answer with %s', async (_name, bytes, mime, url, rest) => {
      shell.invoke.mockResolvedValueOnce(new Uint8Array(bytes).buffer);
      const image = await bridge.fetchImage('https://x/');
      expect([image.mime, image.url, [...image.bytes]]).toEqual([mime, url, rest]);
    });

    it.each([
      ['timeout', 'Obraz pobierał się za długo (ponad 60 s).'],
      ['http:404', 'Nie udało się pobrać obrazu (błąd 404).'],
      ['net:connection refused', 'Nie udało się pobrać obrazu — sprawdź adres i połączenie z internetem.'],
      ['Command fetch_image not allowed by ACL', 'Nie udało się pobrać obrazu — sprawdź adres i połączenie z internetem.'],
    ])('turns the refusal %j into an ImageLinkError', async (code, message) => {
      shell.invoke.mockRejectedValueOnce(code);
      const failure: unknown = await bridge.fetchImage('https://x/').catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(ImageLinkError);
      expect((failure as ImageLinkError).message).toBe(message);
    });

    it.each([
      ['an error object', () => shell.invoke.mockRejectedValueOnce(new Error('timeout'))],
      ['a value without text', () => shell.invoke.mockRejectedValueOnce(Object.create(null))],
      ['an answer without line feeds', () =>
        shell.invoke.mockResolvedValueOnce(new Uint8Array(encode('image/png')).buffer)],
      ['an answer with one line feed', () =>
        shell.invoke.mockResolvedValueOnce(new Uint8Array(encode('image/png\nhttps://x/')).buffer)],
      ['a JSON answer', () => shell.invoke.mockResolvedValueOnce('image/png')],
    ])('never rejects with anything but an ImageLinkError: %s', async (_name, arrange) => {
      arrange();
      const failure: unknown = await bridge.fetchImage('https://x/').catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(ImageLinkError);
    });
  });

  describe('closing', () => {
    async function requestClose(handler: () => Promise<boolean>) {
      bridge.onCloseRequested(handler);
      expect(shell.onCloseRequested).toHaveBeenCalledOnce();
      const listener = shell.onCloseRequested.mock.calls[0]?.[0] as CloseListener;
      const event = { preventDefault: vi.fn() };
      const settled = await Promise.resolve(listener(event)).then(
        () => 'resolved',
        (error: unknown) => error,
      );
      return { event, settled };
    }

    it('onCloseRequested returns at once, without waiting for the subscription', () => {
      shell.onCloseRequested.mockReturnValueOnce(new Promise(() => {}));
      expect(bridge.onCloseRequested(async () => true)).toBeUndefined();
    });

    it('lets the close go on once "allow_exit" has been answered', async () => {
      const order: string[] = [];
      shell.invoke.mockImplementation(async (command: string) => {
        order.push(command);
        return null;
      });
      const { event, settled } = await requestClose(async () => {
        order.push('handler');
        return true;
      });
      expect(settled).toBe('resolved');
      expect(order).toEqual(['handler', 'allow_exit']);
      expect(shell.invoke).toHaveBeenCalledWith('allow_exit', {});
      expect(event.preventDefault).not.toHaveBeenCalled();
    });

    it('lets the close go on even when "allow_exit" fails', async () => {
      shell.invoke.mockRejectedValue('Command allow_exit not found');
      const { event, settled } = await requestClose(async () => true);
      expect(settled).toBe('resolved');
      expect(event.preventDefault).not.toHaveBeenCalled();
    });

    it('prevents the close when the handler answers false, without allowing the exit', async () => {
      const { event, settled } = await requestClose(async () => false);
      expect(settled).toBe('resolved');
      expect(event.preventDefault).toHaveBeenCalledOnce();
      expect(shell.invoke).not.toHaveBeenCalled();
    });

    it('leaves a throwing handler\'s rejection to the shell: neither allowed nor prevented', async () => {
      const failure = new Error('zapis nie powiódł się');
      const { event, settled } = await requestClose(async () => {
        throw failure;
      });
      expect(settled).toBe(failure);
      expect(event.preventDefault).not.toHaveBeenCalled();
      expect(shell.invoke).not.toHaveBeenCalled();
    });

    it('asks the handler again on every request', async () => {
      const handler = vi.fn(async () => false);
      bridge.onCloseRequested(handler);
      const listener = shell.onCloseRequested.mock.calls[0]?.[0] as CloseListener;
      await listener({ preventDefault() {} });
      await listener({ preventDefault() {} });
      expect(handler).toHaveBeenCalledTimes(2);
    });

    it.each([
      ['answered', null],
      ['failing', 'Command allow_exit not allowed by ACL'],
    ])('closeWindow allows the exit (%s) before it destroys the window', async (_name, failure) => {
      const order: string[] = [];
      shell.invoke.mockImplementation(async (command: string) => {
        order.push(command);
        if (failure !== null) throw failure;
        return null;
      });
      shell.destroy.mockImplementation(async () => {
        order.push('destroy');
      });
      await expect(bridge.closeWindow()).resolves.toBeUndefined();
      expect(order).toEqual(['allow_exit', 'destroy']);
    });

    it('reload reloads the page in place', () => {
      const reload = vi.fn();
      vi.stubGlobal('location', { reload });
      bridge.reload();
      expect(reload).toHaveBeenCalledOnce();
      vi.unstubAllGlobals();
    });
  });

  describe('HostFs', () => {
    it.each([
      ['exists', ['/a/b'], 'exists', ['/a/b'], true, true],
      ['readText', ['/a/b.json'], 'readTextFile', ['/a/b.json'], '{}', '{}'],
      ['writeText', ['/a/b.json', '{"ą":1}'], 'writeTextFile', ['/a/b.json', '{"ą":1}'], null, undefined],
      ['copy', ['/a/x', '/a/y'], 'copyFile', ['/a/x', '/a/y'], null, undefined],
      ['rename', ['/a/.x.tmp', '/a/x'], 'rename', ['/a/.x.tmp', '/a/x'], null, undefined],
      ['mkdir', ['/a/b/c'], 'mkdir', ['/a/b/c', { recursive: true }], null, undefined],
      ['remove', ['/a/b'], 'remove', ['/a/b', { recursive: false }], null, undefined],
      ['remove', ['/a/b', {}], 'remove', ['/a/b', { recursive: false }], null, undefined],
      ['remove', ['/a/b', { recursive: true }], 'remove', ['/a/b', { recursive: true }], null, undefined],
    ] as const)('%s uses the plugin\'s %s', async (member, args, operation, sent, answer, result) => {
      shell.fs[operation].mockResolvedValueOnce(answer);
      const run = bridge.fs[member] as (...values: readonly unknown[]) => Promise<unknown>;
      await expect(run(...args)).resolves.toBe(result);
      expect(shell.fs[operation]).toHaveBeenCalledExactlyOnceWith(...sent);
    });

    it('reads and writes bytes, appending only to an existing file', async () => {
      const bytes = new Uint8Array([1, 2, 3]);
      shell.fs.readFile.mockResolvedValueOnce(bytes);
      await expect(bridge.fs.readBytes('/a/p.png')).resolves.toBe(bytes);
      expect(shell.fs.readFile).toHaveBeenCalledWith('/a/p.png');

      await bridge.fs.writeBytes('/a/p.png', bytes);
      expect(shell.fs.writeFile).toHaveBeenLastCalledWith('/a/p.png', bytes, { append: false, create: true });
      await bridge.fs.appendBytes('/a/log', bytes);
      expect(shell.fs.writeFile).toHaveBeenLastCalledWith('/a/log', bytes, { append: true, create: false });
    });

    it('lists entries by name and folder flag, in the plugin\'s order', async () => {
      shell.fs.readDir.mockResolvedValueOnce([
        { name: 'img', isDirectory: true, isFile: false, isSymlink: false },
        { name: 'a.json', isDirectory: false, isFile: true, isSymlink: false },
        { name: 'link', isDirectory: false, isFile: false, isSymlink: true },
      ]);
      await expect(bridge.fs.list('/a')).resolves.toEqual([
        { name: 'img', dir: true },
        { name: 'a.json', dir: false },
        { name: 'link', dir: false },
      ]);
    });

    it('rejects with the plugin\'s error text', async () => {
      shell.fs.remove.mockRejectedValueOnce('forbidden path: /etc');
      await expect(bridge.fs.remove('/etc')).rejects.toBe('forbidden path: /etc');
      shell.fs.writeFile.mockRejectedValueOnce('No such file or directory (os error 2)');
      await expect(bridge.fs.appendBytes('/a/missing', new Uint8Array())).rejects.toBe(
        'No such file or directory (os error 2)',
      );
    });
  });
});

describe('createHostBridge', () => {
  it('rejects when a shell module cannot be loaded', async () => {
    vi.resetModules();
    vi.doMock('../platform/window', () => {
      throw new Error('cannot load');
    });
    const { createHostBridge: create } = await import('./hostBridge');
    await expect(create()).rejects.toThrow();
    vi.doUnmock('../platform/window');
  });
});
