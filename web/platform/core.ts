// The page's road to the window shell: every call goes through the channel object that the shell
// injects into the page before any page script runs.

/** The name of the channel object on the global window; its presence means desktop mode. */
export const IPC_GLOBAL = '__QUORVEL_IPC__';

/** A byte payload, sent to the host as the raw request body. */
export type RawPayload = Uint8Array | ArrayBuffer;

/** The channel object as the shell injects it. */
export interface IpcChannel {
  /** The label of the window the page runs in. */
  readonly label: string;
  /**
   * Sends one call. A raw payload goes as the request body, anything else as JSON. Resolves with
   * the parsed JSON answer or, for a raw answer, an ArrayBuffer; rejects with the error string.
   */
  call(command: string, payload?: unknown, headers?: Record<string, string>): Promise<unknown>;
  /** Subscribes to an event that the shell raises in the page; resolves with the unsubscriber. */
  listen(event: string, handler: (detail: unknown) => unknown): Promise<() => Promise<void>>;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** The channel object; throws outside the window shell. */
export function channel(): IpcChannel {
  const value: unknown = (globalThis as Record<string, unknown>)[IPC_GLOBAL];
  if (typeof value !== 'object' || value === null) {
    throw new Error('the page does not run inside the window shell');
  }
  return value as IpcChannel;
}

/**
 * Calls a command of the host or an operation of the shell. A JSON answer resolves with the
 * parsed value, a raw answer with an ArrayBuffer; a refusal or failure rejects with its text.
 */
export async function invoke<T>(
  cmd: string,
  args?: Record<string, unknown> | RawPayload,
  options?: InvokeOptions,
): Promise<T> {
  return (await channel().call(cmd, args ?? {}, options?.headers)) as T;
}

/**
 * The URL under which the page loads a file of a folder the host has granted (pictures, audio,
 * video). Files outside the granted folders, and names below them that begin with a dot, are
 * refused by the shell.
 */
export function assetUrl(path: string): string {
  return 'asset://localhost/' + encodeURIComponent(path);
}
