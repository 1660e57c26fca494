// Tries to leave the page in every way a page can, towards the address typed into the text field,
// and reports what the page itself sees: a value of this page's life, text dropped into the field,
// a sub-frame written from the page's own text, and calls made after the page has moved its own
// address.
const token = Math.random().toString(36).slice(2);
console.log('page ' + token);

const field = document.getElementById('field');
field.addEventListener('input', () => console.log('field ' + field.value));
const box = field.getBoundingClientRect();
console.log('field at ' + Math.round(box.left + box.width / 2) + ' ' + Math.round(box.top + box.height / 2));

const inner = document.createElement('iframe');
inner.hidden = true;
inner.addEventListener('load', () => {
  console.log('srcdoc frame ' + inner.contentWindow.location.href + ' ' + inner.contentDocument.body.textContent);
}, { once: true });
inner.srcdoc = '<p>ramka</p>';
document.body.append(inner);

function follow(target) {
  const link = document.createElement('a');
  link.href = field.value;
  if (target) link.target = target;
  document.body.append(link);
  link.click();
  link.remove();
}

const WAYS = {
  F3: ['location.href', () => { location.href = field.value; }],
  F4: ['window.open', () => window.open(field.value)],
  F6: ['link to a new window', () => follow('_blank')],
  F7: ['link', () => follow()],
  F8: ['form', () => {
    const form = document.createElement('form');
    form.method = 'get';
    form.action = field.value;
    document.body.append(form);
    form.submit();
  }],
};

document.addEventListener('keydown', (event) => {
  if (event.key === 'F9') {
    console.log('still ' + token);
    return;
  }
  if (event.key === 'F5') {
    // The history API moves the address to the same origin written in upper case.
    history.pushState(null, '', 'quorvel://APP/przeniesiona');
    window.__QUORVEL_IPC__.call('machine_id').then(
      () => console.log('moved ' + location.href + ' machine_id ok'),
      (error) => console.log('moved ' + location.href + ' machine_id !! ' + error));
    return;
  }
  const way = WAYS[event.key];
  if (!way) return;
  way[1]();
  console.log('tried ' + way[0]);
});
