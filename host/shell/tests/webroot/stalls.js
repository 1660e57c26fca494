// Calls into a share of the stored root that has stopped answering (the folder "udzial"), then
// checks that everything else still answers. F11 starts calls of the file-access plugin and the
// asset scheme that wait for good, Shift+F11 host commands that wait for good in their folder
// checks; F12 starts the probes, all at once, each reporting on its own line.
const ipc = window.__QUORVEL_IPC__;

// How many calls of each kind wait (stalled_share_test.py expects these). Each names a file of its
// own, so that each one reaches the share.
const FILE_CALLS = { read: 24, bytes: 8, listing: 8, asset: 72 };
const FOLDER_CHECKS = { folder: 4, root: 4 };

function image(path) {
  return new Promise((resolve) => {
    const shown = new Image();
    shown.onload = () => resolve(shown.naturalWidth === 32 ? 'shown' : 'wrong size');
    shown.onerror = () => resolve('refused');
    shown.src = 'asset://localhost/' + encodeURIComponent(path);
  });
}

function report(name, work) {
  work.then(
    (value) => console.log(name + ' -> ' + (typeof value === 'string' ? value : JSON.stringify(value))),
    (error) => console.log(name + ' !! ' + error),
  );
}

async function startWaiting(waiting) {
  const root = await ipc.call('get_root');
  const share = root + '/udzial';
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

async function probe() {
  const root = await ipc.call('get_root');
  const elsewhere = root + '/inne';
  const probes = {
    // Never loaded before, and not from a cache: the embedded table must answer it now.
    'page file': fetch('/stalls.js?probe=' + Date.now(), { cache: 'no-store' }).then(async (response) =>
      (await response.text()).includes('startWaiting') ? 'served' : 'wrong body ' + response.status),
    'file read': ipc.call('fs.read_text_file', { path: elsewhere + '/notatka.txt' }),
    listing: ipc
      .call('fs.read_dir', { path: elsewhere })
      .then((entries) => entries.map((entry) => entry.name).sort().join(',')),
    asset: image(elsewhere + '/obraz.png'),
    folder: ipc.call('allow_folder', { path: elsewhere }),
    inline: ipc.call('machine_id').then((machine) => typeof machine),
    task: ipc.call('fetch_image', { url: 'ftp://example.org/a.png' }),
  };
  for (const [name, work] of Object.entries(probes)) report('probe ' + name, work);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'F11') startWaiting(event.shiftKey ? FOLDER_CHECKS : FILE_CALLS);
  if (event.key === 'F12') probe();
});
