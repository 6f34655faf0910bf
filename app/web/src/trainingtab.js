// The training half of the dock's training tab: the scenario choice with start and stop, the
// goal, hints and live checks, and the score latched at the first moment every check passed.

import { fromMarkup, setText } from './dock.js';

const START_TITLE = '把显微镜重置到这个场景的起始状态（当前操作记录会清空，需要的话先保存）';
const IDLE_GOAL = '没有进行中的场景。选一个场景点「开始」。';
const POLL_MS = 1000;

const MARKUP = `
  <fieldset class="training"><legend>训练场景</legend>
    <div class="row">
      <select data-scenario></select>
      <button type="button" data-scenario-start title="${START_TITLE}">开始</button>
      <button type="button" data-scenario-stop>结束场景</button>
    </div>
    <div data-goal></div>
    <ol class="muted" data-hints></ol>
    <ul class="checks" data-checks></ul>
    <div data-score></div>
  </fieldset>`;

const item = (tag, text, className) => {
  const el = document.createElement(tag);
  el.textContent = text;
  if (className) el.className = className;
  return el;
};

function checkItem(check) {
  const li = item('li', `${check.ok ? '✓' : '○'} ${check.label}`, check.ok ? 'ok' : '');
  if (check.detail) li.append(item('span', `（${check.detail}）`, 'muted'));
  return li;
}

function scoreBlock(latched) {
  if (!latched) return [item('div', '全部检查通过后显示得分。', 'muted')];
  const table = document.createElement('table');
  for (const row of latched.score ?? []) {
    const tr = document.createElement('tr');
    tr.append(item('td', row.label), item('td', `${Number(row.points).toFixed(0)} / ${row.max}`), item('td', row.detail, 'muted'));
    table.append(tr);
  }
  return [item('b', `完成！得分 ${Number(latched.total).toFixed(0)} / 100`), table];
}

function show(el, status, latched) {
  const q = (selector) => el.querySelector(selector);
  if (!status) {
    setText(q('[data-goal]'), IDLE_GOAL);
    for (const selector of ['[data-hints]', '[data-checks]', '[data-score]']) q(selector).replaceChildren();
    return;
  }
  setText(q('[data-goal]'), `${status.info.title}：${status.info.goal}`);
  q('[data-hints]').replaceChildren(...(status.info.hints ?? []).map((hint) => item('li', hint)));
  q('[data-checks]').replaceChildren(...(status.evaluation.checks ?? []).map(checkItem));
  q('[data-score]').replaceChildren(...scoreBlock(latched));
}

// options.onStart runs after a successful start (the replay closes); options.onStatus(status,
// latched) after every status read (the header's scenario strip).
export function mountTrainingTab(dock, body, options = {}) {
  const el = fromMarkup(MARKUP);
  const tab = { latched: null, request: 0 };
  tab.dropLatch = () => {
    tab.latched = null;
  };
  tab.refresh = async () => {
    const mine = ++tab.request;
    try {
      const status = await dock.api.scenarioStatus();
      if (mine !== tab.request) return;
      if (status?.evaluation?.done && !tab.latched) tab.latched = status.evaluation;
      tab.running = Boolean(status);
      show(el, status, tab.latched);
      options.onStatus?.(status, tab.latched);
    } catch (error) {
      dock.showError(error);
    }
  };
  wire(el, dock, tab, options);
  body.append(el);
  dock.api.scenarios().then((list) => {
    const select = el.querySelector('[data-scenario]');
    for (const info of list ?? []) select.add(new Option(info.title, info.id));
  }, (error) => dock.showError(error));
  tab.refresh();
  // Polled each second while the tab is shown or a scenario runs (the header's strip), and every
  // fifth second otherwise, so that a scenario started elsewhere (a remote client) shows too.
  let ticks = 0;
  setInterval(() => {
    ticks += 1;
    if (!body.hidden || tab.running || ticks % 5 === 0) tab.refresh();
  }, POLL_MS);
  return tab;
}

function wire(el, dock, tab, options) {
  el.querySelector('[data-scenario-start]').addEventListener('click', async () => {
    const id = el.querySelector('[data-scenario]').value;
    try {
      dock.store.set(await dock.api.startScenario(id));
      dock.clearError();
    } catch (error) {
      dock.showError(error);
      return;
    }
    window.dispatchEvent(new Event('korvel-reset'));
    options.onStart?.();
    tab.dropLatch();
    tab.refresh();
  });
  el.querySelector('[data-scenario-stop]').addEventListener('click', async () => {
    try {
      await dock.api.stopScenario();
    } catch (error) {
      dock.showError(error);
    }
    tab.dropLatch();
    tab.refresh();
  });
}
