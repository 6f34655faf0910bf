// The page's one style sheet, in cascade order: the frame, the image views, the chamber, the dock,
// the patterns, the tabs, the token prompt.
import './style.css';
import './views/views.css';
import './chamber/chamber.css';
import './tabs/dock.css';
import './patterns/patterns.css';
import './tabs/tabs.css';
import './login.css';
import { invoke } from './bridge.js';
import { api, inflight, frameStateMayApply } from './commands.js';
import { store, needleDrag, createHold } from './store.js';
import { createStatePoller } from './statepoll.js';
import { initLayout } from './layout.js';
import {
  HEADER_HOLD_MS, mountPills, mountFastForward, mountScenarioStrip, startGrpcBadge, startAutosave,
} from './header.js';
import { startImageView } from './views/imageview.js';
import { startChamberView } from './chamber/chamber.js';
import { mountStageBar } from './chamber/stagebar.js';
import { createDock } from './tabs/dock.js';
import { mountStageTab } from './tabs/stagetab.js';
import { mountColumnTabs } from './tabs/columntabs.js';
import { attachPointer } from './views/pointer.js';
import { mountNeedleOverlay, followNeedle } from './views/needleoverlay.js';
import { mountMeasure } from './views/measure.js';
import { createPatternStore } from './patterns/patternstore.js';
import { mountPatternOverlay } from './patterns/patternoverlay.js';
import { mountProcessingTab } from './tabs/processingtab.js';
import { mountSamplesTab } from './tabs/samplestab.js';
import { mountGisTab } from './tabs/gistab.js';
import { mountNeedleTab } from './tabs/needletab.js';
import { mountTruthTab } from './tabs/truthtab.js';
import { mountTrainingTab } from './tabs/trainingtab.js';
import { mountReplayTab } from './tabs/replaytab.js';
import { mountExamCheck } from './tabs/examcheck.js';
import { mountSystemTab } from './tabs/systemtab.js';
import { mountMachineTab } from './tabs/machinetab.js';
import { mountDoseMeter } from './views/dosemeter.js';
import { mountCoincidenceOutline } from './views/coincidence.js';
import { startAccess, showReadOnly } from './access.js';
import { applyTexts, mountLocaleChoice } from './locale.js';
import { mountKeysHelp } from './keyshelp.js';

// The page's own texts in its locale, and the header's choice of it, before anything else.
applyTexts();
mountLocaleChoice(document.getElementById('locale'));
mountKeysHelp(document.getElementById('keys-help-toggle'), document.getElementById('keys-help'));

// The page's own handles, for its console and its browser tests.
const views = {};
const controls = {};
// The page's patterns live from page load; the overlay joins the FIB view after the first state.
const patterns = createPatternStore({ api, state: store });
// The page's own reading of the state; it polls from the first state on.
const poller = createStatePoller({ store, getState: () => api.operate({ op: 'get_state' }), inflight });
const { fresh } = poller;
window.korvel = { invoke, api, store, inflight, needleDrag, views, controls, patterns, poller };

// The control dock and its tabs; they start their own first queries.
function buildDock() {
  const dock = createDock(document.getElementById('controls'), { store, api, fresh });
  mountStageTab(dock);
  controls.columns = mountColumnTabs(dock);
  controls.processing = mountProcessingTab(dock, patterns);
  buildOtherTabs(dock);
  controls.dock = dock;
}

function buildOtherTabs(dock) {
  controls.samples = mountSamplesTab(dock);
  controls.gis = mountGisTab(dock);
  controls.needle = mountNeedleTab(dock, needleDrag);
  controls.truth = mountTruthTab(dock);
  const body = dock.body('training');
  const strip = mountScenarioStrip(document.getElementById('scenario-strip'), () => dock.select('training'));
  controls.training = mountTrainingTab(dock, body, {
    onStart: () => {
      controls.replay.close();
      controls.replay.note('');
    },
    onStatus: (status) => {
      strip(status);
      controls.truth.setExamRunning(Boolean(status?.exam && !status.exam.ended));
    },
    onExamSaved: () => controls.exams?.refresh(),
  });
  controls.replay = mountReplayTab(dock, body, controls.training);
  controls.exams = mountExamCheck(dock, body);
  controls.system = mountSystemTab(dock);
  controls.machine = mountMachineTab(dock);
}

// Pointer control, the needle-drag overlay and the measuring tools on both image views.
function addViewTools() {
  followNeedle({ store, needleDrag });
  for (const [name, beam] of [['sem', 'electron'], ['fib', 'ion']]) {
    const view = views[name];
    controls[name] = {
      pointer: attachPointer(view, beam, { store, api, needleDrag, fresh }),
      needle: mountNeedleOverlay(view.view, { store, needleDrag }),
      measure: mountMeasure(view.view, beam, { store }),
    };
  }
}

// The chamber view never stops start-up: without WebGL its pane shows a notice instead.
function startChamber() {
  try {
    window.korvel.chamber = startChamberView(document.getElementById('chamber'), { store, api, fresh });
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
  // A token in the address logs in before any command, and the page learns whether it watches.
  const readOnly = await startAccess();
  window.korvel.readOnly = readOnly;
  initLayout();
  buildDock();
  if (readOnly) {
    showReadOnly({ header: document.querySelector('header'), fastForward: document.getElementById('fast-forward') });
  }
  startChamber();

  try {
    store.set(await api.operate({ op: 'get_state' }));
  } catch (error) {
    console.error('start-up stopped: no state:', error);
    showStartFailure(error);
    document.documentElement.dataset.ready = 'failed';
    return;
  }
  poller.start();

  const deps = { store, api, inflight, frameStateMayApply };
  views.sem = startImageView(document.getElementById('sem'), 'electron', deps);
  views.fib = startImageView(document.getElementById('fib'), 'ion', {
    ...deps,
    clipPolygons: () => controls.patterns?.clipPolygons() ?? [],
  });
  controls.dose = mountDoseMeter(document.getElementById('fib'), store);
  const [sem, fib] = [document.getElementById('sem'), document.getElementById('fib')];
  controls.coincidence = [mountCoincidenceOutline(sem, 'electron', fib, store), mountCoincidenceOutline(fib, 'ion', sem, store)];
  controls.patterns = mountPatternOverlay(document.getElementById('fib'), { store, patternStore: patterns });
  store.subscribe((state) => patterns.followSuggestion(state));
  for (const event of ['korvel-reset', 'korvel-samples']) window.addEventListener(event, () => patterns.rearmSuggestion());
  mountStageBar(document.getElementById('chamber'), { store, api, fresh });
  addViewTools();

  const hold = createHold(HEADER_HOLD_MS);
  mountPills(document.getElementById('status'), store, hold);
  mountFastForward(document.getElementById('fast-forward'), store, api, hold);
  // The autosave waits while a loaded recording is replayed: a restore shortens the live log.
  // A watching page saves nothing: the trainee's own page does.
  if (!readOnly) startAutosave(api, 30000, () => controls.replay?.loaded() === true);
  await startGrpcBadge(document.getElementById('grpc'), api);
  document.documentElement.dataset.ready = 'true';
}

start();
