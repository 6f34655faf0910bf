import './style.css';
import { invoke } from './bridge.js';
import { api, inflight, frameStateMayApply } from './commands.js';
import { store, needleDrag, createHold } from './store.js';
import { initLayout } from './layout.js';
import { HEADER_HOLD_MS, mountPills, mountFastForward, startGrpcBadge, startAutosave } from './header.js';
import { startImageView } from './imageview.js';
import { startChamberView } from './chamber.js';
import { mountStageBar } from './stagebar.js';

// The page's own handles, for its console and its browser tests.
const views = {};
window.korvel = { invoke, api, store, inflight, needleDrag, views };

// The chamber view never stops start-up: without WebGL its pane shows a notice instead.
function startChamber() {
  try {
    window.korvel.chamber = startChamberView(document.getElementById('chamber'), { store, api });
  } catch (error) {
    console.error('chamber view failed:', error);
  }
}

// Shown when start-up cannot get the first state: the views never start.
function showStartFailure(error) {
  const pill = document.createElement('span');
  pill.className = 'pill alarm';
  pill.textContent = String(error);
  document.getElementById('status').replaceChildren(pill);
}

async function start() {
  initLayout();
  startChamber();

  try {
    store.set(await api.operate({ op: 'get_state' }));
  } catch (error) {
    console.error('start-up stopped: no state:', error);
    showStartFailure(error);
    document.documentElement.dataset.ready = 'failed';
    return;
  }

  const deps = { store, api, inflight, frameStateMayApply };
  views.sem = startImageView(document.getElementById('sem'), 'electron', deps);
  views.fib = startImageView(document.getElementById('fib'), 'ion', deps);
  mountStageBar(document.getElementById('chamber'), { store, api });

  const hold = createHold(HEADER_HOLD_MS);
  mountPills(document.getElementById('status'), store, hold);
  mountFastForward(document.getElementById('fast-forward'), store, api, hold);
  startAutosave(api);
  await startGrpcBadge(document.getElementById('grpc'), api);
  document.documentElement.dataset.ready = 'true';
}

start();
