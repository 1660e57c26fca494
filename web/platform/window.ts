// The window the page runs in, as the page sees it.

import { channel, invoke } from './core';

export interface CloseRequestedEvent {
  /** Keeps the window open. */
  preventDefault(): void;
  isPreventDefault(): boolean;
}

export type CloseRequestedHandler = (event: CloseRequestedEvent) => void | Promise<void>;
export type UnlistenFn = () => void;

const CLOSE_REQUESTED = 'close-requested';

export class AppWindow {
  constructor(readonly label: string) {}

  /**
   * Runs `handler` on every close request of this window (its close control, the quit item, the
   * host's own request). Unless the handler calls `preventDefault`, the window is destroyed once
   * the handler has finished. A handler that throws keeps the window open. While a handler is
   * registered the host leaves the decision to the page.
   */
  async onCloseRequested(handler: CloseRequestedHandler): Promise<UnlistenFn> {
    const unlisten = await channel().listen(CLOSE_REQUESTED, async () => {
      let prevented = false;
      const event: CloseRequestedEvent = {
        preventDefault: () => {
          prevented = true;
        },
        isPreventDefault: () => prevented,
      };
      await handler(event);
      if (!prevented) await this.destroy();
    });
    return () => {
      void unlisten();
    };
  }

  /** Destroys the window at once, without a close request. */
  async destroy(): Promise<void> {
    await invoke<null>('window.destroy');
  }
}

/** The window of this page. */
export function getCurrentWindow(): AppWindow {
  return new AppWindow(channel().label);
}
