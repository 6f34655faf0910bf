// The scenario push: a scenario chosen from the list (by title), a seed and a difficulty, sent to
// every trainee or to the selected ones.

import { TEXT } from './texts.js';

function field(label, input) {
  const wrap = document.createElement('label');
  wrap.append(`${label} `, input);
  return wrap;
}

// The scenarios offered, by title, the built-in eucentric height chosen until the list is in.
function fillScenarios(select, load) {
  select.replaceChildren(new Option('eucentric', 'eucentric'));
  load().then((all) => {
    if (!all?.length) return;
    const chosen = select.value;
    select.replaceChildren(...all.map((s) => new Option(s.title || s.id, s.id)));
    if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  });
}

export function createPush(root, { push, selected, scenarios }) {
  const title = document.createElement('strong');
  title.textContent = TEXT.pushTitle;
  const scenario = document.createElement('select');
  scenario.name = 'scenario';
  const seed = document.createElement('input');
  seed.name = 'seed';
  seed.type = 'number';
  seed.min = '0';
  const difficulty = document.createElement('select');
  difficulty.name = 'difficulty';
  for (const d of ['0', '1', '2', '3']) difficulty.add(new Option(d, d));
  const all = document.createElement('button');
  all.type = 'button';
  all.dataset.action = 'push-all';
  all.textContent = TEXT.pushAll;
  const some = document.createElement('button');
  some.type = 'button';
  some.dataset.action = 'push-selected';
  some.textContent = TEXT.pushSelected;
  const note = document.createElement('span');
  note.className = 'note';
  note.setAttribute('role', 'status');
  root.append(title, field(TEXT.pushScenario, scenario), field(TEXT.pushSeed, seed),
    field(TEXT.pushDifficulty, difficulty), all, some, note);
  fillScenarios(scenario, scenarios);

  async function send(names) {
    const args = { scenario: scenario.value, difficulty: Number(difficulty.value) };
    if (seed.value !== '') args.seed = Number(seed.value);
    if (names) args.names = names;
    try {
      const results = await push(args);
      const failed = results.filter((r) => !r.ok).map((r) => `${r.name}: ${r.error}`);
      note.textContent = [TEXT.pushDone(results.length - failed.length, results.length), ...failed].join(' · ');
    } catch (error) {
      note.textContent = String(error.message ?? error);
    }
  }
  all.addEventListener('click', () => send(null));
  some.addEventListener('click', () => {
    const names = selected();
    if (names.length === 0) note.textContent = TEXT.noneSelected;
    else send(names);
  });
}
