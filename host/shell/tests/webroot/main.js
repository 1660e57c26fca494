// Exercises the command channel and reports every answer on the console, one line each.
const ipc = window.__QUORVEL_IPC__;
console.log('module script ran');
console.log('desktop ' + (ipc !== undefined));

const runs = Number(localStorage.getItem('runs') || '0') + 1;
localStorage.setItem('runs', String(runs));
console.log('runs ' + runs);

async function show(name, args, options) {
  try {
    const value = await ipc.call(name, args, options);
    const text = value instanceof ArrayBuffer ? 'bytes ' + value.byteLength : JSON.stringify(value);
    console.log(name + ' -> ' + text);
  } catch (error) {
    console.log(name + ' !! ' + error);
  }
}

await show('get_root');
await show('machine_id');
await show('no_such_command');
await show('Get_root');
await show('set_root', {});
await show('window.set_title', { title: 'x' });
await show('app.version');

// Files of a granted folder through the asset scheme (only when a root is stored).
const root = await ipc.call('get_root');
if (typeof root === 'string') {
  await show('allow_folder', { path: root });
  const cases = [
    ['granted', root + '/pixel.png'],
    ['dot', root + '/.pixel.png'],
    ['outside', root + '/../outside/pixel.png'],
  ];
  for (const [name, path] of cases) {
    const shown = await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(image.naturalWidth === 32);
      image.onerror = () => resolve(false);
      image.src = 'asset://localhost/' + encodeURIComponent(path);
    });
    console.log('asset ' + name + ' ' + (shown ? 'shown' : 'refused'));
  }
}

// The first close request is refused, the next one goes on.
let closes = 0;
await ipc.listen('close-requested', async () => {
  closes += 1;
  if (closes === 1) {
    console.log('close refused');
    return;
  }
  console.log('close allowed');
  await show('allow_exit');
  await ipc.call('window.destroy');
});
const logSize = () => console.log('inner size ' + window.innerWidth + 'x' + window.innerHeight);
window.addEventListener('resize', logSize);
logSize();
// F2 saves a raw body of every byte value, larger than one read of the channel, under a name that
// travels percent-encoded in its header.
export const SAVED_BYTES = 200000;
document.addEventListener('keydown', async (event) => {
  if (event.key !== 'F2') return;
  const bytes = new Uint8Array(SAVED_BYTES);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) % 256;
  await show('save_file', bytes, { 'x-file-name': 'raport%20za%C5%BC%C3%B3%C5%82%C4%87.bin' });
});
document.getElementById('field').focus();
console.log('ready');
