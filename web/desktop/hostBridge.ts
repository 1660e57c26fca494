// The page's road to the host: the host commands, the window the page runs in and the shell's
// file-access plugin. Nothing here is loaded in a plain browser except `isDesktopShell`.

// The low-level channel object the window shell always puts into the page.
const IPC_GLOBAL = '__QUORVEL_IPC__';

const UNKNOWN_ERROR = 'nieznany błąd';

export interface DirEntry {
  name: string;
  dir: boolean;
}

export interface RemoveOptions {
  recursive?: boolean;
}

// Every path is absolute and must lie inside a folder the host has granted; the plugin refuses
// any other with an error of its own.
export interface HostFs {
  exists(path: string): Promise<boolean>;
  readText(path: string): Promise<string>;
  writeText(path: string, text: string): Promise<void>;
  readBytes(path: string): Promise<Uint8Array>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
  appendBytes(path: string, bytes: Uint8Array): Promise<void>;
  copy(from: string, to: string): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  remove(path: string, options?: RemoveOptions): Promise<void>;
  mkdir(path: string): Promise<void>;
  list(path: string): Promise<DirEntry[]>;
}

export interface FetchedImage {
  mime: string;
  url: string;
  // A view of the host's answer; it shares that buffer.
  bytes: Uint8Array;
}

export type CloseRequestHandler = () => Promise<boolean>;

export interface HostBridge {
  fs: HostFs;
  pickFolder(title: string): Promise<string | null>;
  grant(path: string): Promise<string>;
  loadRoot(): Promise<string | null>;
  saveRoot(path: string): Promise<null>;
  machineId(): Promise<string>;
  reveal(path: string): Promise<null>;
  revealFile(path: string): Promise<null>;
  openUrl(url: string): Promise<null>;
  saveFile(blob: Blob, name: string): Promise<string | null>;
  revealSaved(path: string): Promise<null>;
  fetchImage(url: string): Promise<FetchedImage>;
  onCloseRequested(handler: CloseRequestHandler): void;
  closeWindow(): Promise<void>;
  reload(): void;
}

export function isDesktopShell(): boolean {
  // Any value counts, undefined included, and an inherited property as well as an own one.
  const host: unknown = (globalThis as { window?: unknown }).window;
  return typeof host === 'object' && host !== null && IPC_GLOBAL in host;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return UNKNOWN_ERROR;
}

// Windows paths (a drive letter, a colon and a backslash, or a share's two backslashes) are
// shown with backslashes only.
export function displayPath(path: string): string {
  return /^[A-Za-z]:\\/.test(path) || path.startsWith('\\\\') ? path.replaceAll('/', '\\') : path;
}

const URI_COMPONENT_SAFE = /[A-Za-z0-9\-_.!~*'()]/;

// The URI-component encoding over the name's UTF-8 bytes. Unlike encodeURIComponent it does not
// throw on a lone surrogate (a name cut in the middle of a character pair): the encoder writes
// that as U+FFFD, so the export still gets a name.
function encodeFileNameHeader(name: string): string {
  let out = '';
  for (const byte of new TextEncoder().encode(name)) {
    const char = String.fromCharCode(byte);
    out += byte < 0x80 && URI_COMPONENT_SAFE.test(char)
      ? char
      : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

const LINE_FEED = 10;

// The image download's answer: the media type, a line feed, the final URL, a line feed, the bytes.
function splitImageAnswer(answer: Uint8Array): FetchedImage | undefined {
  const first = answer.indexOf(LINE_FEED);
  const second = first < 0 ? -1 : answer.indexOf(LINE_FEED, first + 1);
  if (second < 0) return undefined;
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  return {
    mime: decoder.decode(answer.subarray(0, first)),
    url: decoder.decode(answer.subarray(first + 1, second)),
    bytes: answer.subarray(second + 1),
  };
}

function asBytes(answer: unknown): Uint8Array | undefined {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) {
    return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  }
  return undefined;
}

function failureCode(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  try {
    return String(failure);
  } catch {
    return '';
  }
}

async function createHostFs(): Promise<HostFs> {
  const fs = await import('../platform/fs');
  return {
    exists: (path) => fs.exists(path),
    readText: (path) => fs.readTextFile(path),
    writeText: async (path, text) => {
      await fs.writeTextFile(path, text);
    },
    readBytes: (path) => fs.readFile(path),
    writeBytes: async (path, bytes) => {
      await fs.writeFile(path, bytes, { append: false, create: true });
    },
    appendBytes: async (path, bytes) => {
      await fs.writeFile(path, bytes, { append: true, create: false });
    },
    copy: async (from, to) => {
      await fs.copyFile(from, to);
    },
    rename: async (from, to) => {
      await fs.rename(from, to);
    },
    remove: async (path, options) => {
      await fs.remove(path, { recursive: options?.recursive ?? false });
    },
    mkdir: async (path) => {
      await fs.mkdir(path, { recursive: true });
    },
    list: async (path) =>
      (await fs.readDir(path)).map((entry) => ({ name: entry.name, dir: entry.isDirectory })),
  };
}

export async function createHostBridge(): Promise<HostBridge> {
  const [core, windows] = await Promise.all([import('../platform/core'), import('../platform/window')]);
  const fs = await createHostFs();
  const appWindow = windows.getCurrentWindow();

  const call = <T>(command: string, args: Record<string, unknown> = {}): Promise<T> =>
    core.invoke<T>(command, args);

  // The host's exit guard only needs the flag set; a failure to set it must not keep the window.
  const allowExit = async (): Promise<void> => {
    try {
      await call<null>('allow_exit');
    } catch {
      // Ignored: the window is destroyed all the same.
    }
  };

  return {
    fs,
    pickFolder: (title) => call('pick_folder', { title }),
    grant: (path) => call('allow_folder', { path }),
    loadRoot: () => call('get_root'),
    saveRoot: (path) => call('set_root', { path }),
    machineId: () => call('machine_id'),
    reveal: (path) => call('reveal_folder', { path }),
    revealFile: (path) => call('reveal_media', { path }),
    openUrl: (url) => call('open_url', { url }),
    saveFile: async (blob, name) => {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      return core.invoke<string | null>('save_file', bytes, {
        headers: { 'x-file-name': encodeFileNameHeader(name) },
      });
    },
    revealSaved: (path) => call('reveal_saved', { path }),
    fetchImage: async (url) => {
      let image: FetchedImage | undefined;
      let code = '';
      try {
        const bytes = asBytes(await call<unknown>('fetch_image', { url }));
        image = bytes && splitImageAnswer(bytes);
      } catch (failure) {
        code = failureCode(failure);
      }
      if (image !== undefined) return image;
      // A refusal, or an answer without its two line feeds, which the host never sends.
      const { linkErrorFromCode } = await import('../media/imageLinkErrors');
      throw linkErrorFromCode(code);
    },
    onCloseRequested: (handler) => {
      void appWindow.onCloseRequested(async (event) => {
        // A handler that throws leaves the window open: no exit is allowed and nothing is
        // prevented, the rejection goes to the shell.
        if (await handler()) {
          await allowExit();
        } else {
          event.preventDefault();
        }
      });
    },
    closeWindow: async () => {
      await allowExit();
      await appWindow.destroy();
    },
    reload: () => {
      globalThis.location.reload();
    },
  };
}
