// The page of the engine's-defaults tests: a link whose address is typed into the text field, a
// picture given as a data URL, a playable video from a blob URL, and empty space, each reported
// with its centre; what the video does; and a close handler that freezes the page for good.
const ipc = window.__QUORVEL_IPC__;
const token = Math.random().toString(36).slice(2);
console.log('page ' + token);

const field = document.getElementById('field');
const link = document.getElementById('link');
field.addEventListener('input', () => {
  link.href = field.value;
  console.log('link ' + link.href);
});

const picture = document.getElementById('picture');
const canvas = document.createElement('canvas');
canvas.width = 160;
canvas.height = 120;
const paint = canvas.getContext('2d');
paint.fillStyle = '#b03a2e';
paint.fillRect(0, 0, 160, 120);
picture.src = canvas.toDataURL('image/png');
await picture.decode();

const video = document.getElementById('video');
for (const event of ['play', 'pause', 'volumechange']) {
  video.addEventListener(event, () =>
    console.log('video ' + event + (event === 'volumechange' ? ' muted ' + video.muted : '')));
}
const clip = await (await fetch('/clip.webm')).arrayBuffer();
video.src = URL.createObjectURL(new Blob([clip], { type: 'video/webm' }));
await new Promise((resolve) => {
  video.addEventListener('loadeddata', () => resolve(console.log('video loaded')), { once: true });
  video.addEventListener('error', () => resolve(console.log('video error')), { once: true });
});

function centre(name, element) {
  const box = element.getBoundingClientRect();
  console.log(name + ' at ' + Math.round(box.left + box.width / 2) + ' ' + Math.round(box.top + box.height / 2));
}
centre('field', field);
centre('link', link);
centre('picture', picture);
// Above the video's own controls, which have a menu of their own.
const box = video.getBoundingClientRect();
console.log('video at ' + Math.round(box.left + box.width / 2) + ' ' + Math.round(box.top + box.height / 3));
console.log('empty at ' + (window.innerWidth - 200) + ' ' + (window.innerHeight - 150));

// The first close request freezes the page: its script never ends, and nothing of it answers
// again.
await ipc.listen('close-requested', () => {
  console.log('freezing');
  for (;;) {
    // Nothing: the page's one thread stays here.
  }
});
field.focus();
console.log('ready');
