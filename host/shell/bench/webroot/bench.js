// Start-up mark, then (inside the host only) the command channel's round trip, of a host command
// and of a file call, and a 50 MB body both ways. Every result is one console line.
document.addEventListener('DOMContentLoaded', () => console.log('dom ready'));

// The mean time of one call through the page's interface against one bare fetch of the channel,
// interleaved, so that a busy machine slows both sides alike.
async function roundTrip(ipc, command, args) {
  const N = 2000;
  let call = 0;
  let bare = 0;
  for (let i = 0; i < N; i += 1) {
    let start = performance.now();
    await ipc.call(command, args);
    call += performance.now() - start;
    start = performance.now();
    const response = await fetch('ipc://localhost/get_root', { method: 'POST' });
    await response.arrayBuffer();
    bare += performance.now() - start;
  }
  call /= N;
  bare /= N;
  console.log(`round trip ${command} ${(call * 1000).toFixed(0)} us, bare fetch ${(bare * 1000).toFixed(0)} us, ratio ${(call / bare).toFixed(3)}`);
}

async function measure() {
  const ipc = window.__QUORVEL_IPC__;
  await roundTrip(ipc, 'get_root');
  let start;

  const root = await ipc.call('get_root');
  if (typeof root !== 'string') {
    console.log('no granted folder for the 50 MB check');
    return;
  }
  await ipc.call('allow_folder', { path: root });
  // A file call: the file-access plugin's work runs on the runtime's file pool.
  await roundTrip(ipc, 'fs.exists', { path: root });
  const size = 50 * 1024 * 1024;
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (Math.imul(i, 2654435761) >>> 24) & 255;
  start = performance.now();
  await fetch('ipc://localhost/no_such_command', { method: 'POST', body: bytes }).then((r) => r.text());
  const transport = performance.now() - start;
  const path = root + '/big.bin';
  start = performance.now();
  await ipc.call('fs.write_file', bytes, { 'x-fs-path': encodeURIComponent(path) });
  const write = performance.now() - start;
  start = performance.now();
  const back = new Uint8Array(await ipc.call('fs.read_file', { path }));
  const read = performance.now() - start;
  let intact = back.length === size;
  for (let i = 0; intact && i < size; i += 1) intact = back[i] === bytes[i];
  console.log(`50 MB raw body: write ${write.toFixed(0)} ms, read back ${read.toFixed(0)} ms, intact ${intact}; ` +
    `the same body to an unknown command (transport alone) ${transport.toFixed(0)} ms`);
}

window.addEventListener('load', () => {
  if (!window.__QUORVEL_IPC__) return;
  measure()
    .catch((error) => console.log('bench failed ' + error))
    .finally(() => console.log('bench done'));
});
