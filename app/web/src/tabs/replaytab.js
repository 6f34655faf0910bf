// The replay half of the dock's training tab: saving the operation log under a name, loading a
// saved one (or taking the current log) and stepping the instrument to any of its steps, the
// debrief timeline whose markers jump to a step, and the watch that notices when the trainee
// carries on from a step (the log forks) and closes the replay.

import { fromMarkup, setText } from './dock.js';
import { sessionName, stepLog } from './instrumenttexts.js';
import { clearTimeline, showTimeline } from './timeline.js';
import { t } from '../locale.js';

const POLL_MS = 1000;

const MARKUP = `
  <fieldset class="replay"><legend>${t('page.replaytab.recording_and_replay')}</legend>
    <div class="row">
      <label>${t('page.replaytab.recording_name')} <input type="text" data-recording-name></label>
      <button type="button" data-recording-save>${t('page.replaytab.save_the_current_recording')}</button>
      <select data-recordings aria-label="${t('page.a11y.saved_recordings')}"></select>
      <button type="button" data-recording-load>${t('page.replaytab.load')}</button>
      <button type="button" data-recording-review title="${t('page.replaytab.put_the_current_recording')}">${t('page.replaytab.review_the_current_recording')}</button>
    </div>
    <div class="muted" data-recording-note></div>
    <div class="replay-panel" data-replay hidden>
      <div class="row">
        <span data-step-text></span>
        <input type="range" min="0" step="1" value="0" class="wide" data-replay-step>
        <button type="button" data-step-by="-1">${t('page.replaytab.previous_step')}</button>
        <button type="button" data-step-by="1">${t('page.replaytab.next_step')}</button>
      </div>
      <div class="timeline" data-timeline></div>
      <ul class="timeline-markers" data-markers></ul>
      <div class="muted">${t('page.replaytab.drag_to_a_step')}</div>
      <pre class="mono replay-log" data-replay-log></pre>
    </div>
  </fieldset>`;

// Polls carry the generation read when they start; it moves at each restore's start and end, so
// a reply that overlapped a restore is dropped.
function createReplay(el, dock, training) {
  const q = (selector) => el.querySelector(selector);
  const slider = q('[data-replay-step]');
  const replay = { recording: null, restoring: false, generation: 0 };
  // A note that says what was done (saved, forked) stays until the next one; `kept` marks it.
  replay.note = (text, kept = false) => {
    const note = q('[data-recording-note]');
    note.dataset.kept = kept ? 'true' : '';
    setText(note, text);
  };
  replay.close = () => {
    replay.recording = null;
    q('[data-replay]').hidden = true;
    clearTimeline(el);
  };
  replay.loaded = () => replay.recording !== null;
  replay.goTo = async (wanted) => {
    const count = replay.recording.ops.length;
    const step = Math.min(count, Math.max(0, Math.round(wanted)));
    slider.value = String(step);
    setText(q('[data-step-text]'), t('page.replaytab.step', { step, count }));
    setText(q('[data-replay-log]'), stepLog(replay.recording.ops, step));
    replay.restoring = true;
    replay.generation += 1;
    try {
      dock.store.set(await dock.api.restore(replay.recording, step));
      dock.clearError();
      window.dispatchEvent(new Event('korvel-reset'));
      training.refresh();
    } catch (error) {
      dock.showError(error);
    } finally {
      replay.restoring = false;
      replay.generation += 1;
    }
  };
  return replay;
}

async function fillList(el, dock) {
  try {
    const names = await dock.api.recordingNames();
    el.querySelector('[data-recordings]').replaceChildren(...(names ?? []).map((name) => new Option(name, name)));
  } catch (error) {
    dock.showError(error);
  }
}

// Puts a recording into the replay at its last step, with its debrief timeline.
async function openReplay(el, dock, replay, recording) {
  replay.recording = recording;
  const count = recording.ops.length;
  el.querySelector('[data-replay-step]').max = String(count);
  el.querySelector('[data-replay]').hidden = false;
  clearTimeline(el);
  await replay.goTo(count);
  try {
    const markers = await dock.api.debrief(recording);
    if (replay.recording === recording) showTimeline(el, recording, markers, (step) => replay.goTo(step));
  } catch (error) {
    dock.showError(error);
  }
}

function wire(el, dock, replay) {
  const q = (selector) => el.querySelector(selector);
  const name = q('[data-recording-name]');
  name.value = sessionName();
  q('[data-recording-save]').addEventListener('click', async () => {
    try {
      const path = await dock.api.saveRecording(name.value);
      replay.note(t('page.replaytab.saved', { path }), true);
      name.value = sessionName();
      await fillList(el, dock);
    } catch (error) {
      dock.showError(error);
    }
  });
  const open = async (fetch) => {
    let recording;
    try {
      recording = await fetch();
    } catch (error) {
      dock.showError(error);
      return;
    }
    await openReplay(el, dock, replay, recording);
  };
  q('[data-recording-load]').addEventListener('click', () => {
    const chosen = q('[data-recordings]').value;
    if (chosen) open(() => dock.api.loadRecording(chosen));
  });
  q('[data-recording-review]').addEventListener('click', () => open(() => dock.api.currentRecording()));
  const slider = q('[data-replay-step]');
  slider.addEventListener('change', () => replay.goTo(Number(slider.value)));
  for (const button of el.querySelectorAll('[data-step-by]')) {
    button.addEventListener('click', () => replay.goTo(Number(slider.value) + Number(button.dataset.stepBy)));
  }
}

// One fork-watch poll: a loaded recording whose step differs from the live log's length has
// forked; with none loaded the note counts the live log, unless it holds a saved or fork note.
async function watch(el, dock, replay) {
  if (replay.restoring) return;
  const generation = replay.generation;
  let current;
  try {
    current = await dock.api.currentRecording();
  } catch (error) {
    dock.showError(error);
    return;
  }
  if (!replay.restoring && generation === replay.generation) compare(el, replay, current);
}

function compare(el, replay, current) {
  const count = current?.ops?.length ?? 0;
  const step = Number(el.querySelector('[data-replay-step]').value);
  if (replay.loaded() && count !== step) {
    replay.close();
    replay.note(t('page.replaytab.continued_from_step_the', { step, count }), true);
  } else if (!replay.loaded() && el.querySelector('[data-recording-note]').dataset.kept !== 'true') {
    replay.note(t('page.replaytab.current_recording_steps', { count }));
  }
}

export function mountReplayTab(dock, body, training) {
  const el = fromMarkup(MARKUP);
  const replay = createReplay(el, dock, training);
  wire(el, dock, replay);
  body.append(el);
  fillList(el, dock);
  setInterval(() => watch(el, dock, replay), POLL_MS);
  return replay;
}
