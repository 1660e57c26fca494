import './main.css';
import { isDesktopShell } from './desktop/hostBridge';
import { startPage } from './startPage';

startPage(document);

// Inside the window shell the desktop start runs beside the mounted page; a plain browser never
// loads it.
if (isDesktopShell()) {
  import('./desktop/desktopStartup')
    .then(({ runDesktop }) => runDesktop())
    .catch((error: unknown) => {
      console.error('Nie udało się uruchomić trybu aplikacji:', error);
    });
}
