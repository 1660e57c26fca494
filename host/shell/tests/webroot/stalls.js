// Calls into file systems that have stopped answering, then checks that everything else still
// answers. The root is read once, at the start: a "set_root" that waits in a share holds up every
// "get_root" sent after it, as it must.
//
// F11 starts calls of the file-access plugin and the asset scheme into the share "udzial" of the
// root, all of which wait for good; Shift+F11 host commands that wait for good in their folder
// checks there. Ctrl+F11 opens a file of the share whose last close never returns and closes it;
// Ctrl+Shift+F11 stores the root again (a write of the record) and reads it back. F12 starts the
// probes, all at once, each reporting on its own line.
import { image } from './pictures.js';

const ipc = window.__QUORVEL_IPC__;

// How many calls of each kind wait (stalled_share_test.py expects these): more than the host's
// file pool has threads. Each names a file of its own, so that each one reaches the share.
const FILE_CALLS = { read: 60, bytes: 20, listing: 20, asset: 200 };
const FOLDER_CHECKS = { folder: 4, root: 4 };

const root = ipc ? ipc.call('get_root') : Promise.resolve(null);

function report(name, work) {
  work.then(
    (value) => console.log(name + ' -> ' + (typeof value === 'string' ? value : JSON.stringify(value))),
    (error) => console.log(name + ' !! ' + error),
  );
}

async function startWaiting(waiting) {
  const share = (await root) + '/udzial';
  const starts = {
    read: (i) => ipc.call('fs.read_text_file', { path: `${share}/odczyt-${i}.txt` }),
    bytes: (i) => ipc.call('fs.read_file', { path: `${share}/bajty-${i}.bin` }),
    listing: (i) => ipc.call('fs.read_dir', { path: `${share}/katalog-${i}` }),
    asset: (i) => image(`${share}/obraz-${i}.png`),
    // The folder checks of host commands stop in the share's look-up of the name.
    folder: (i) => ipc.call('allow_folder', { path: `${share}/zawieszony-teczka-${i}/sprawa` }),
    root: (i) => ipc.call('set_root', { path: `${share}/zawieszony-korzen-${i}/akta` }),
  };
  for (const [kind, total] of Object.entries(waiting)) {
    for (let i = 0; i < total; i += 1) report(`waiting ${kind} ${i}`, starts[kind](i));
  }
  console.log('started ' + JSON.stringify(waiting));
}

async function closeUnclosable() {
  const path = (await root) + '/udzial/bez-konca.txt';
  const rid = await ipc.call('fs.open', { path, options: { read: true } });
  console.log('unclosable opened');
  report('unclosable closed', ipc.call('resources.close', { rid }));
}

async function storeRootAgain() {
  // Not awaited: the read sent after the change must see it, without waiting for its write.
  report('stored root', ipc.call('set_root', { path: await root }));
  report('root after set_root', ipc.call('get_root'));
}

async function probe() {
  const folder = await root;
  const elsewhere = folder + '/inne';
  const probes = {
    // Never loaded before, and not from a cache: the embedded table must answer it now.
    'page file': fetch('/stalls.js?probe=' + Date.now(), { cache: 'no-store' }).then(async (response) =>
      (await response.text()).includes('startWaiting') ? 'served' : 'wrong body ' + response.status),
    'file read': ipc.call('fs.read_text_file', { path: elsewhere + '/notatka.txt' }),
    listing: ipc
      .call('fs.read_dir', { path: elsewhere })
      .then((entries) => entries.map((entry) => entry.name).sort().join(',')),
    write: ipc.call('fs.write_text_file', { path: folder + '/zapis.txt', data: 'zapis' }),
    asset: image(elsewhere + '/obraz.png'),
    folder: ipc.call('allow_folder', { path: elsewhere }),
    inline: ipc.call('machine_id').then((machine) => typeof machine),
    task: ipc.call('fetch_image', { url: 'ftp://example.org/a.png' }),
  };
  for (const [name, work] of Object.entries(probes)) report('probe ' + name, work);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'F11' && event.ctrlKey) (event.shiftKey ? storeRootAgain : closeUnclosable)();
  else if (event.key === 'F11') startWaiting(event.shiftKey ? FOLDER_CHECKS : FILE_CALLS);
  if (event.key === 'F12' && !event.ctrlKey) probe();
});
