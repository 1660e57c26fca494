// The page's start in desktop mode: it builds the road to the host once and takes over the closing
// of its window. This module is loaded on demand, only inside the window shell.

import { createHostBridge, type CloseRequestHandler } from './hostBridge';

/** One piece of work the window's close waits for; steps run one after another, in list order. */
export type CloseStep = () => Promise<void>;

// What has to reach the disk or be let go before the window may close. The page keeps no stores,
// save queue, mirror or folder lock yet, so there is nothing to flush, drain, detach or release.
const CLOSE_STEPS: readonly CloseStep[] = [];

/**
 * The window's close-requested handler. The first request runs `steps` and then lets the window
 * go. Every later request is refused at once, whether the first is still running or has ended:
 * a second click on the close control or a second quit must not start the steps again.
 *
 * Because no later request can close the window, the first one must always end in letting it go.
 * A step that fails is reported on the console and the next step still runs: a failed flush must
 * not keep the folder lock from being released, nor the window from closing.
 */
export function closeHandler(steps: readonly CloseStep[]): CloseRequestHandler {
  let started = false;
  return async () => {
    if (started) return false;
    started = true;
    for (const step of steps) {
      try {
        await step();
      } catch (error: unknown) {
        console.error('Krok zamykania okna nie powiódł się:', error);
      }
    }
    return true;
  };
}

/** Starts desktop mode: one bridge for the page's whole life, one close handler on its window. */
export async function runDesktop(): Promise<void> {
  const bridge = await createHostBridge();
  bridge.onCloseRequested(closeHandler(CLOSE_STEPS));
}
