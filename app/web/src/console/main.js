// The instructor console's page: the composition root. It asks for the trainee list every
// second (the console follows the trainees; this only reads its picture of them) and wires the
// list's buttons and the push form to the console's commands.

import './console.css';
import '../login.css';
import { command, scenarios, trainees } from './api.js';
import { createList } from './list.js';
import { createPush } from './push.js';
import { TEXT } from './texts.js';
import { applyTexts, mountLocaleChoice } from '../locale.js';

const REFRESH_MS = 1000;

applyTexts();
mountLocaleChoice(document.getElementById('locale'));

// Opens a trainee's page in a new tab; the token travels in the fragment, which no server sees.
async function openTrainee(name, commandName) {
  const tab = window.open('about:blank', '_blank');
  try {
    const { url } = await command(commandName, { name });
    if (tab) tab.location.href = url;
    else window.location.assign(url);
  } catch (error) {
    tab?.close();
    window.alert(String(error.message ?? error));
  }
}

const list = createList(document.getElementById('trainees'), {
  spectate: (name) => openTrainee(name, 'spectate'),
  takeOver: (name) => {
    if (window.confirm(TEXT.confirmTakeOver(name))) openTrainee(name, 'take_over');
  },
});
createPush(document.getElementById('push'), {
  push: (args) => command('push', args),
  selected: list.selected,
  scenarios,
});

const summary = document.getElementById('summary');
async function refresh() {
  try {
    const all = await trainees();
    list.render(all);
    summary.textContent = TEXT.summary(all.filter((t) => t.reachable).length, all.length);
  } catch (error) {
    summary.textContent = String(error.message ?? error);
  }
  window.setTimeout(refresh, REFRESH_MS);
}
refresh();
