// The ion dose the FIB view's field has taken while the beam images it, and a warning once that
// dose wears the surface visibly.
//
// The simulator wears an imaged field as a milling run over the whole field would: depth =
// dose per area x the material's milled volume per dose (the material table's um^3/nC). The
// warning stands at VISIBLE_DEPTH, 10 nm worn away: a pixel at a 20 um field with 1024 pixels is
// 20 nm, so by then edges have moved by half a pixel and thin films start to go. The material is
// the top layer under the centre cross (ice when nothing is known, the fastest-milled specimen).
//
// The dose counts page time while the state shows the ion beam scanning the specimen (on, not
// blanked, no job, no gas switch), and starts again from zero when the field changes (stage
// pose, field width, scan rotation, beam shift or species), as the simulator's erosion does.
// A fast forward's jump is not seen here: the figure is a lower bound then.

// um^3/nC per species (xe, ar, o2, n2, ga), from the simulator's material table.
import { t } from '../locale.js';

const MILLED = {
  silicon: [0.35, 0.2, 0.15, 0.12, 0.27],
  oxide: [0.3, 0.17, 0.13, 0.1, 0.24],
  gold: [2.0, 1.1, 0.8, 0.7, 1.5],
  aluminium: [0.41, 0.25, 0.15, 0.15, 0.3],
  copper: [0.33, 0.19, 0.14, 0.12, 0.25],
  carbon: [0.22, 0.12, 0.6, 0.1, 0.18],
  ice: [18.5, 4.7, 11.0, 11.7, 8.0],
  cytoplasm: [16.8, 4.3, 10.0, 10.6, 7.3],
  nucleus: [16.0, 4.1, 9.5, 10.1, 7.0],
  lipid: [20.0, 5.2, 12.0, 12.7, 8.6],
  platinum_sputter: [0.4, 0.22, 0.16, 0.15, 0.23],
  platinum_gis: [1.6, 0.8, 0.9, 0.9, 0.9],
  tungsten: [0.16, 0.09, 0.07, 0.06, 0.12],
  pt_precursor: [3.2, 1.6, 1.8, 1.8, 1.8],
};
const SPECIES = ['xe', 'ar', 'o2', 'n2', 'ga'];
export const VISIBLE_DEPTH_UM = 0.01;
// Longer gaps between two states (a hidden tab, a stalled poll) count as this much.
const MAX_STEP_S = 2;

// The dose per area (nC/um^2) that wears `material` 10 nm deep under `species`.
export function visibleDose(material, species) {
  const rates = MILLED[material] ?? MILLED.ice;
  const rate = rates[SPECIES.indexOf(species)] ?? rates[0];
  return VISIBLE_DEPTH_UM / rate;
}

// The top layer under the centre cross that the ion beam mills.
function topMaterial(state) {
  const layer = (state.centre_layers ?? []).find((l) => l.material in MILLED && !(l.thickness <= 0));
  return layer?.material ?? 'ice';
}

const imaging = (state) => {
  const c = state?.ion;
  return Boolean(c?.on && !c.blanked && !c.switching && !state.patterning);
};

// nC/um^2 per second of scanning: the current over the field (its height two thirds of its width).
function doseRate(column) {
  const hfw = column.horizontal_field_width * 1e6; // um
  const area = hfw * ((2 * hfw) / 3);
  return area > 0 && Number.isFinite(column.current) ? (column.current * 1e9) / area : 0;
}

// What the dose starts again on.
function fieldKey(state) {
  const s = state.stage ?? {};
  const c = state.ion ?? {};
  return JSON.stringify([s.x, s.y, s.z, s.tilt, s.rotation, c.horizontal_field_width, c.scan_rotation, c.beam_shift, c.species]);
}

// A meter fed with states and the page time (ms) they arrived at. Answers from update():
// { dose (nC/um^2), limit (nC/um^2), imaging, eroding }.
export function createDoseMeter() {
  let key = null;
  let dose = 0;
  let last = null;
  return {
    update(state, nowMs) {
      const k = fieldKey(state ?? {});
      if (k !== key) {
        key = k;
        dose = 0;
        last = null;
      }
      const on = imaging(state);
      if (on && last?.on) dose += doseRate(state.ion) * Math.min(MAX_STEP_S, Math.max(0, (nowMs - last.at) / 1000));
      last = { at: nowMs, on };
      const limit = visibleDose(topMaterial(state ?? {}), state?.ion?.species);
      return { dose, limit, imaging: on, eroding: dose >= limit };
    },
  };
}

// pC/um^2 with two significant figures.
export function doseText(dose) {
  const pc = dose * 1000;
  return t('page.dosemeter.dose_pc_m', { value: pc >= 10 ? pc.toFixed(0) : pc.toPrecision(2) });
}

// The pill in the FIB view: shown while the beam images or a dose is standing; warns once the
// dose can be seen in the surface.
export function mountDoseMeter(view, store, now = () => performance.now()) {
  const pill = document.createElement('span');
  pill.className = 'pill dose';
  pill.dataset.dose = '';
  pill.hidden = true;
  view.querySelector('.view-top')?.append(pill);
  const meter = createDoseMeter();
  const refresh = (state) => {
    const { dose, limit, imaging: on, eroding } = meter.update(state, now());
    pill.hidden = !on && dose === 0;
    const text = eroding ? t('page.dosemeter.field_etched_by_the', { dose: doseText(dose) }) : doseText(dose);
    if (pill.textContent !== text) pill.textContent = text;
    pill.classList.toggle('alarm', eroding);
    pill.title = t('page.dosemeter.the_dose_the_ion', { value: (limit * 1000).toPrecision(2) });
  };
  const unsubscribe = store.subscribe(refresh);
  // States come in with every frame and poll; between them the count goes on.
  const timer = setInterval(() => refresh(store.get()), 1000);
  return { pill, meter, stop: () => { unsubscribe(); clearInterval(timer); } };
}
