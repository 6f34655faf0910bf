// The trainee list: one row per trainee with thumbnail, scenario, checks and score, refusals,
// time, and the watch and take-over buttons. `render(trainees)` refills it; the selection and
// the thumbnails' images survive a refill.

import { checksMet, scoreText } from '../scoring.js';
import { TEXT, formatTime } from './texts.js';
import { scenarioLabel, scenarioText as scenarioOwnText, t as tr } from '../locale.js';

function cell(row, content, className) {
  const td = document.createElement('td');
  if (className) td.className = className;
  if (content instanceof Node) td.append(content);
  else td.textContent = content;
  row.append(td);
  return td;
}

function checksCell(status) {
  const list = document.createElement('ul');
  list.className = 'checks';
  for (const [index, check] of (status?.evaluation?.checks ?? []).entries()) {
    const item = document.createElement('li');
    item.className = check.ok ? 'ok' : 'open';
    item.textContent = `${check.ok ? '✔' : '○'} ${scenarioLabel(status.info, 'check', index, check.label)}`;
    list.append(item);
  }
  return list;
}

function scenarioText(t) {
  if (!t.reachable) return `${TEXT.unreachable}: ${t.error}`;
  if (!t.status) return TEXT.noScenario;
  const { id } = t.status.info;
  const title = scenarioOwnText(t.status.info, 'title');
  const extras = [];
  if (t.status.seed !== undefined) extras.push(`${TEXT.pushSeed} ${t.status.seed}`);
  if (t.status.difficulty !== undefined) extras.push(`${TEXT.pushDifficulty} ${t.status.difficulty}`);
  return `${title || id}${extras.length ? ` (${extras.join(', ')})` : ''}`;
}

// The checks met and the score, counted as the trainee's page counts them.
function scoreCell(status) {
  if (!status) return '';
  return `${checksMet(status)}/${status.evaluation.checks.length} · ${scoreText(status)}`;
}

export function createList(root, actions) {
  const selected = new Set();
  const images = new Map();
  const table = document.createElement('table');
  table.className = 'trainees';
  const head = table.createTHead().insertRow();
  for (const label of [TEXT.select, TEXT.name, TEXT.thumbnail, TEXT.scenario, TEXT.checks, TEXT.score,
    TEXT.refusals, TEXT.time, TEXT.actions]) {
    const th = document.createElement('th');
    th.textContent = label;
    head.append(th);
  }
  const body = table.createTBody();
  root.append(table);

  function thumbnail(t) {
    let img = images.get(t.name);
    if (!img) {
      img = document.createElement('img');
      img.alt = t.name;
      images.set(t.name, img);
    }
    if (t.thumbnail && img.dataset.serial !== String(t.thumbnail)) {
      img.dataset.serial = String(t.thumbnail);
      img.src = `/thumbnail/${encodeURIComponent(t.name)}?n=${t.thumbnail}`;
    }
    return img;
  }

  function selectBox(t) {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = selected.has(t.name);
    box.setAttribute('aria-label', tr('console.a11y.select_trainee', { name: t.name }));
    box.addEventListener('change', () => (box.checked ? selected.add(t.name) : selected.delete(t.name)));
    return box;
  }

  function buttons(t) {
    const span = document.createElement('span');
    const watch = document.createElement('button');
    watch.type = 'button';
    watch.textContent = TEXT.spectate;
    watch.dataset.action = 'spectate';
    watch.disabled = !t.spectate;
    if (!t.spectate) watch.title = TEXT.noViewer;
    watch.addEventListener('click', () => actions.spectate(t.name));
    const take = document.createElement('button');
    take.type = 'button';
    take.textContent = TEXT.takeOver;
    take.dataset.action = 'take_over';
    take.addEventListener('click', () => actions.takeOver(t.name));
    span.append(watch, take);
    return span;
  }

  function render(trainees) {
    body.replaceChildren();
    for (const t of trainees) {
      const row = body.insertRow();
      row.dataset.name = t.name;
      row.className = t.reachable ? '' : 'unreachable';
      cell(row, selectBox(t));
      cell(row, t.name, 'name');
      cell(row, thumbnail(t), 'thumbnail');
      cell(row, scenarioText(t), 'scenario');
      cell(row, checksCell(t.status), 'checks');
      cell(row, scoreCell(t.status), 'score');
      cell(row, String(t.refusals), 'refusals');
      cell(row, t.status ? formatTime(t.time) : '', 'time');
      cell(row, buttons(t), 'actions');
    }
  }

  return { render, selected: () => [...selected] };
}
