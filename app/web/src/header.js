// The header's live parts: the status pills, the fast-forward button, the gRPC badge, and the
// autosave timer.

import { fixed } from './format.js';
import { checksAndScoreText, countedEvaluation } from './scoring.js';
import { scenarioText, t } from './locale.js';
import { createAnnouncer } from './announce.js';

const GAS_SHORT = { pt_dep: 'Pt', c_dep: 'C', w_dep: 'W', ins_dep: t('page.header.insulator'), enh_etch: t('page.header.enhanced_etch') };
const TOUCHED_PART = {
  sem_pole_piece: t('page.header.sem_pole_piece'),
  fib_lens: t('page.header.fib_lens'),
  gis_nozzle: t('page.header.gis_nozzle'),
  easylift_needle: t('page.header.easylift_needle'),
};
const VACUUM = { vented: t('page.header.vented'), pumping: t('page.header.pumping'), venting: t('page.header.venting') };
export const PENDING_LABELS = {
  patterning: t('page.header.milling'),
  stage: t('page.header.stage_move'),
  needle: t('page.header.needle_move'),
  gis_heating: t('page.header.gis_heating'),
  vacuum: t('page.header.pump_vent'),
  cryo: t('page.header.cryo_stage_temperature'),
};

export const HEADER_HOLD_MS = 800;
const MOVE_SHOWS_AFTER_MS = 1500;

// The pills for one state, in their fixed order: [{text, style}], style '' (plain), 'busy',
// 'warn' or 'alarm'. `stageMoving` is the held moving flag.
export function buildPills(state, stageMoving) {
  const pills = [];
  const add = (text, style = '') => pills.push({ text, style });
  if (stageMoving) add(t('page.header.stage_moving'));
  if (state.patterning) add(t('page.header.milling_progress', { value: Math.round(state.patterning.progress * 100) }), 'busy');
  addGasPills(add, state.gis ?? []);
  addNeedlePills(add, state);
  const systems = state.systems ?? {};
  addVacuumPills(add, systems);
  addStagePills(add, systems);
  return pills;
}

function addGasPills(add, ports) {
  for (const port of ports) {
    if (port.inserted) add(t('page.header.gis_inserted', { value: GAS_SHORT[port.gas] ?? port.gas, value2: port.open ? t('page.header.valve_open') : '' }), 'warn');
  }
}

// The needle, and what touched something.
function addNeedlePills(add, state) {
  const needle = state.manipulator ?? {};
  if (needle.status === 'inserted') add(t('page.header.easylift_inserted', { value: needle.carrying ? t('page.header.carrying_a_chunk') : '' }), 'warn');
  if (needle.touch) add(t('page.header.easylift_touch_alarm'), 'alarm');
  if (state.touch) add(t('page.header.touch_alarm', { value: TOUCHED_PART[state.touch] ?? state.touch }), 'alarm');
}

function addVacuumPills(add, systems) {
  if (systems.vacuum && systems.vacuum !== 'pumped') add(VACUUM[systems.vacuum] ?? systems.vacuum, 'alarm');
  if (systems.sleeping) add(t('page.header.system_asleep'), 'warn');
}

// The cryo stage: its temperature, the specimen's state and the dewar.
function addStagePills(add, systems) {
  const temperature = systems.stage_temperature;
  add(t('page.header.stage_temperature', { temperature: fixed(temperature, 0) }), Number.isFinite(temperature) && temperature > -170 ? 'warn' : '');
  if (systems.devitrified) add(t('page.header.specimen_devitrified'), 'alarm');
  const dewar = systems.dewar_level;
  if (Number.isFinite(dewar) && dewar < 0.15) add(t('page.header.ln2_level', { value: Math.round(dewar * 100) }), 'warn');
  if (!systems.homed) add(t('page.header.stage_not_homed'), 'warn');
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
      title: t('page.header.skip_the_simulated_time', { value: kinds.map((k) => PENDING_LABELS[k] ?? k).join(t('page.header.list_separator')) }),
    };
  };
}

// The texts of `pills` that ask to be read out as they appear: the warnings and the alarms.
export const spokenPills = (pills) => pills.filter(({ style }) => style === 'warn' || style === 'alarm').map(({ text }) => text);

export function mountPills(container, store, hold) {
  // A warning or an alarm that appears is read out (at most one announcement a second).
  const say = createAnnouncer(container.parentElement);
  let spoken = new Set();
  store.subscribe((state) => {
    const pills = buildPills(state, hold('stage-moving', state.moving === true));
    // A pill is the same one while only its numbers change (a temperature drifting).
    const now = spokenPills(pills);
    const kind = (text) => text.replace(/[-\d.]+/g, '#');
    const fresh = now.filter((text) => !spoken.has(kind(text)));
    if (fresh.length > 0) say(fresh.join(t('page.header.list_separator')));
    spoken = new Set(now.map(kind));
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
  return `${scenarioText(status.info, 'title') ?? t('page.header.scenario')} · ${checksAndScoreText(status)}`;
}

// The compact strip in the header while a scenario runs; a click opens the training tab, where
// the goal and the hints are.
export function mountScenarioStrip(strip, openTab) {
  strip.title = t('page.header.training_scenario_click_here');
  strip.addEventListener('click', openTab);
  // The checks met and the score are read out as they change.
  const say = createAnnouncer(strip.parentElement);
  return (status) => {
    const text = scenarioStripText(status);
    strip.hidden = text === '';
    if (strip.textContent !== text) {
      strip.textContent = text;
      say(text);
    }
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

// The autosave's recording: its file name, the same whatever the locale.
const AUTOSAVE_NAME = '自动保存'; // a name, not a text

export function startAutosave(api, periodMs = 30000, paused = () => false) {
  setInterval(() => {
    if (paused()) return;
    api.saveRecording(AUTOSAVE_NAME).catch(() => {});
  }, periodMs);
}
