// The page's file access through the window shell's file-access plugin. Every path is absolute
// and must lie inside a folder the host has granted; the host refuses any other path with an
// error text of its own, which these functions reject with unchanged.

import { invoke } from './core';

/** One entry of a folder, typed by the entry itself: a link is a link, whatever it points to. */
export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface WriteFileOptions {
  /** Add to the end of the file instead of replacing it. Default false. */
  append?: boolean;
  /** Create the file when it is missing. Default true. */
  create?: boolean;
}

export interface RemoveOptions {
  /** Remove a folder with everything in it. Default false: a folder with entries is refused. */
  recursive?: boolean;
}

export interface MkdirOptions {
  /** Make missing parent folders too. Default false. */
  recursive?: boolean;
}

function writeOptions(options: WriteFileOptions | undefined): Required<WriteFileOptions> {
  return { append: options?.append ?? false, create: options?.create ?? true };
}

export function exists(path: string): Promise<boolean> {
  return invoke<boolean>('fs.exists', { path });
}

/** The file's text, decoded as UTF-8 (bytes that are not UTF-8 read as U+FFFD). */
export function readTextFile(path: string): Promise<string> {
  return invoke<string>('fs.read_text_file', { path });
}

export async function readFile(path: string): Promise<Uint8Array> {
  const answer = await invoke<ArrayBuffer | ArrayBufferView>('fs.read_file', { path });
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  throw new Error('fs.read_file: the host answered no bytes');
}

export async function writeTextFile(path: string, data: string, options?: WriteFileOptions): Promise<void> {
  await invoke<null>('fs.write_text_file', { path, data, options: writeOptions(options) });
}

/**
 * Writes bytes. They travel as the raw request body; the path and the options go in request
 * headers, percent-encoded so that every header value is visible ASCII.
 */
export async function writeFile(path: string, data: Uint8Array, options?: WriteFileOptions): Promise<void> {
  await invoke<null>('fs.write_file', data, {
    headers: {
      'x-fs-path': encodeURIComponent(path),
      'x-fs-options': encodeURIComponent(JSON.stringify(writeOptions(options))),
    },
  });
}

export async function copyFile(fromPath: string, toPath: string): Promise<void> {
  await invoke<null>('fs.copy_file', { fromPath, toPath });
}

export async function rename(oldPath: string, newPath: string): Promise<void> {
  await invoke<null>('fs.rename', { oldPath, newPath });
}

export async function remove(path: string, options?: RemoveOptions): Promise<void> {
  await invoke<null>('fs.remove', { path, options: { recursive: options?.recursive ?? false } });
}

export async function mkdir(path: string, options?: MkdirOptions): Promise<void> {
  await invoke<null>('fs.mkdir', { path, options: { recursive: options?.recursive ?? false } });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>('fs.read_dir', { path });
}
