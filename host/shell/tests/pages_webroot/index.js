// The page of the closing tests. Its close handler says which request it has been given and
// refuses it; F3 makes it ask the user first and close when the user agrees, F4 makes it freeze
// for good on the second request, and F6 stops it listening. F2 goes to a second page of the
// application, which comes straight back through the history; F5 moves the page's address to the
// application's origin written with its host in upper case and loads it again.
const ipc = window.__QUORVEL_IPC__;
const token = Math.random().toString(36).slice(2);
console.log('page ' + token);
window.addEventListener('pageshow', (event) => {
  console.log('shown ' + (event.persisted ? 'from the cache' : 'loaded'));
});

let mode = 'refuse';
let requests = 0;
let closing = false;
const unlisten = await ipc.listen('close-requested', async () => {
  requests += 1;
  console.log('close ' + requests);
  if (mode === 'freeze' && requests === 2) {
    console.log('freezing');
    for (;;) {
      // Nothing: the page's one thread stays here.
    }
  }
  if (mode !== 'ask' || closing) return;
  closing = true;
  const agreed = confirm('Zapisać zmiany?');
  console.log('answer ' + agreed);
  if (!agreed) {
    closing = false;
    return;
  }
  await ipc.call('allow_exit');
  await ipc.call('window.destroy');
});

const MODES = { F3: 'ask', F4: 'freeze' };
document.addEventListener('keydown', (event) => {
  if (MODES[event.key]) {
    mode = MODES[event.key];
    console.log('mode ' + mode);
  } else if (event.key === 'F6') {
    unlisten().then(() => console.log('not listening'));
  } else if (event.key === 'F2') {
    location.href = '/second.html';
  } else if (event.key === 'F5') {
    history.pushState(null, '', 'quorvel://APP/upper.html');
    location.reload();
  }
});
document.getElementById('field').focus();
console.log('ready');
