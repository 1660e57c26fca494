// The page's order kept across calls it sends without waiting for their answers: a change to the
// root or the grants, and a call after it that depends on it, each pair many times. The folders
// of the changes lie in "powolny", a share that answers look-ups slowly, beside the stored root;
// the record lies in "dane", whose folder the page may read. Ctrl+F12 runs every case and
// reports, for each, in how many tries the later call overtook the change.
import { image } from './pictures.js';

const ipc = window.__QUORVEL_IPC__;

const TRIES = 40;

// Each case gets a folder of its own for every try and answers true, or what it saw instead.
function cases(top) {
  const slow = top + '/powolny';
  const last = top + '/ostatni';
  const record = top + '/dane/pl.quorvel.desktop/uprawnienia-folderow.json';
  return {
    'set_root, then get_root': async (i) => {
      const folder = `${slow}/korzen-${i}`;
      const stored = ipc.call('set_root', { path: folder });
      const seen = await ipc.call('get_root');
      await stored;
      return seen === folder || `get_root answered ${seen}`;
    },
    'set_root, then set_root': async (i) => {
      const answers = await Promise.all([
        ipc.call('set_root', { path: `${slow}/pierwszy-${i}` }),
        ipc.call('set_root', { path: last }),
      ]);
      const inMemory = await ipc.call('get_root');
      const inFile = JSON.parse(await ipc.call('fs.read_text_file', { path: record })).root;
      return (answers.every((answer) => answer === null) && inMemory === last && inFile === last) ||
        `answers ${JSON.stringify(answers)}, stored ${inMemory}, in the file ${inFile}`;
    },
    'allow_folder, then a read and a picture in it': async (i) => {
      const folder = `${slow}/teczka-${i}`;
      const outcomes = await Promise.all([
        ipc.call('allow_folder', { path: folder }),
        ipc.call('fs.read_text_file', { path: folder + '/notatka.txt' }).catch((error) => 'refused: ' + error),
        image(folder + '/obraz.png'),
      ]);
      return outcomes.join() === [folder, 'notatka', 'shown'].join() || outcomes.join(', ');
    },
  };
}

async function runCases() {
  const root = await ipc.call('get_root');
  const top = root.slice(0, root.lastIndexOf('/'));
  await ipc.call('allow_folder', { path: top + '/dane/pl.quorvel.desktop' });
  for (const [name, attempt] of Object.entries(cases(top))) {
    const seen = [];
    for (let i = 0; i < TRIES; i += 1) {
      const outcome = await attempt(i).catch((error) => 'failed: ' + error);
      if (outcome !== true) seen.push(outcome);
    }
    console.log(`order ${name}: ${seen.length} of ${TRIES} overtaken` + (seen.length ? ` (${seen[0]})` : ''));
  }
  console.log('order done');
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'F12' && event.ctrlKey) runCases();
});
