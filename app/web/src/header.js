// The header's live parts: the status pills, the fast-forward button, the gRPC badge, and the
// autosave timer.

import { fixed } from './format.js';
import { checksAndScoreText, countedEvaluation } from './scoring.js';

const GAS_SHORT = { pt_dep: 'Pt', c_dep: 'C', w_dep: 'W', ins_dep: '绝缘', enh_etch: '增强刻蚀' };
const TOUCHED_PART = {
  sem_pole_piece: 'SEM 物镜',
  fib_lens: 'FIB 物镜',
  gis_nozzle: 'GIS 针',
  easylift_needle: 'EasyLift 针',
};
const VACUUM = { vented: '已放气', pumping: '抽真空中', venting: '放气中' };
export const PENDING_LABELS = {
  patterning: '加工',
  stage: '台子移动',
  needle: '针移动',
  gis_heating: 'GIS 加热',
  vacuum: '抽/放气',
  cryo: '冷台控温',
};

export const HEADER_HOLD_MS = 800;
const MOVE_SHOWS_AFTER_MS = 1500;

// The pills for one state, in their fixed order: [{text, style}], style '' (plain), 'busy',
// 'warn' or 'alarm'. `stageMoving` is the held moving flag.
export function buildPills(state, stageMoving) {
  const pills = [];
  const add = (text, style = '') => pills.push({ text, style });
  if (stageMoving) add('台子移动中');
  if (state.patterning) add(`加工中 ${Math.round(state.patterning.progress * 100)}%`, 'busy');
  addGasPills(add, state.gis ?? []);
  addNeedlePills(add, state);
  const systems = state.systems ?? {};
  addVacuumPills(add, systems);
  addStagePills(add, systems);
  return pills;
}

function addGasPills(add, ports) {
  for (const port of ports) {
    if (port.inserted) add(`GIS ${GAS_SHORT[port.gas] ?? port.gas} 已插入${port.open ? ' · 阀开' : ''}`, 'warn');
  }
}

// The needle, and what touched something.
function addNeedlePills(add, state) {
  const needle = state.manipulator ?? {};
  if (needle.status === 'inserted') add(`EasyLift 已插入${needle.carrying ? ' · 带着块' : ''}`, 'warn');
  if (needle.touch) add('EasyLift Touch Alarm', 'alarm');
  if (state.touch) add(`Touch Alarm：${TOUCHED_PART[state.touch] ?? state.touch}`, 'alarm');
}

function addVacuumPills(add, systems) {
  if (systems.vacuum && systems.vacuum !== 'pumped') add(VACUUM[systems.vacuum] ?? systems.vacuum, 'alarm');
  if (systems.sleeping) add('系统睡眠', 'warn');
}

// The cryo stage: its temperature, the specimen's state and the dewar.
function addStagePills(add, systems) {
  const t = systems.stage_temperature;
  add(`台子 ${fixed(t, 0)} °C`, Number.isFinite(t) && t > -170 ? 'warn' : '');
  if (systems.devitrified) add('样品已去玻璃化', 'alarm');
  const dewar = systems.dewar_level;
  if (Number.isFinite(dewar) && dewar < 0.15) add(`液氮 ${Math.round(dewar * 100)}%`, 'warn');
  if (!systems.homed) add('台子未 Home', 'warn');
}

// The fast-forward button for one state's `pending` list: shown at once for slow work other
// than motion, and for a stage or needle move only once it has been pending for 1.5 s.
export function createFastForwardRule(hold, now = () => performance.now()) {
  let movingSince = null;
  return (pending) => {
    const kinds = Array.isArray(pending) ? pending : [];
    const move = kinds.some((k) => k === 'stage' || k === 'needle');
    const other = kinds.some((k) => k !== 'stage' && k !== 'needle');
    const heldMove = hold('fast-forward-move', move);
    if (!heldMove) movingSince = null;
    else if (movingSince === null) movingSince = now();
    return {
      visible: other || (heldMove && now() - movingSince > MOVE_SHOWS_AFTER_MS),
      title: `跳过模拟时间，直接完成：${kinds.map((k) => PENDING_LABELS[k] ?? k).join('、')}`,
    };
  };
}

export function mountPills(container, store, hold) {
  store.subscribe((state) => {
    const pills = buildPills(state, hold('stage-moving', state.moving === true));
    container.replaceChildren(
      ...pills.map(({ text, style }) => {
        const pill = document.createElement('span');
        pill.className = style ? `pill ${style}` : 'pill';
        pill.textContent = text;
        return pill;
      }),
    );
  });
}

export function mountFastForward(button, store, api, hold) {
  const rule = createFastForwardRule(hold);
  store.subscribe((state) => {
    const { visible, title } = rule(state.pending);
    button.style.visibility = visible ? 'visible' : 'hidden';
    if (button.title !== title) button.title = title;
  });
  button.addEventListener('click', async () => {
    try {
      store.set(await api.fastForward([]));
    } catch (error) {
      console.error('fast forward failed:', error);
    }
  });
}

// The scenario strip's text for a training status: name, the checks the trainee's work has met
// and the score once it counts (scoring.js); '' while no scenario runs.
export function scenarioStripText(status) {
  if (!status) return '';
  return `${status.info?.title ?? '场景'} · ${checksAndScoreText(status)}`;
}

// The compact strip in the header while a scenario runs; a click opens the training tab, where
// the goal and the hints are.
export function mountScenarioStrip(strip, openTab) {
  strip.title = '训练场景：点这里看目标、提示和检查项';
  strip.addEventListener('click', openTab);
  return (status) => {
    const text = scenarioStripText(status);
    strip.hidden = text === '';
    if (strip.textContent !== text) strip.textContent = text;
    strip.classList.toggle('done', Boolean(countedEvaluation(status)));
  };
}

// Shows the service status at once and every 3 s; a failed query keeps the last text.
export async function startGrpcBadge(badge, api, periodMs = 3000) {
  const refresh = async () => {
    try {
      const text = String(await api.grpcStatus());
      if (badge.textContent !== text) badge.textContent = text;
    } catch {
      // keep the text as it was
    }
  };
  await refresh();
  setInterval(refresh, periodMs);
}

export function startAutosave(api, periodMs = 30000, paused = () => false) {
  setInterval(() => {
    if (paused()) return;
    api.saveRecording('自动保存').catch(() => {});
  }, periodMs);
}
