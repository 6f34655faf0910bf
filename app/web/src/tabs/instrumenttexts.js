// What the tabs of the instrument's parts show, without touching the page: the gases and
// coatings, the needle, the ground truth, the replay's operation log, the vacuum and cryo stage,
// and the machine's geometry. Labels, number formats and the texts built from a state.

import { MISSING } from '../format.js';
import { t } from '../locale.js';

const DEG = Math.PI / 180;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export const GAS_LABEL = {
  pt_dep: t('page.instrumenttexts.pt_deposition'),
  c_dep: t('page.instrumenttexts.c_deposition'),
  w_dep: t('page.instrumenttexts.w_deposition'),
  ins_dep: t('page.instrumenttexts.insulator_deposition'),
  enh_etch: t('page.instrumenttexts.enhanced_etch'),
};

export const HEAT_LABEL = { cold: t('page.instrumenttexts.cold'), heating: t('page.instrumenttexts.heating'), warm: t('page.instrumenttexts.warm') };

export const COATING_LABEL = {
  platinum_gis: t('page.instrumenttexts.gis_pt_organometallic'),
  pt_precursor: t('page.instrumenttexts.gis_pt_precursor'),
  platinum_sputter: t('page.instrumenttexts.pt_metal'),
  carbon: 'C',
  oxide: t('page.instrumenttexts.insulator_layer'),
};

export const MATERIAL_LABEL = {
  silicon: t('page.instrumenttexts.silicon'),
  oxide: t('page.instrumenttexts.oxide'),
  gold: t('page.instrumenttexts.gold'),
  aluminium: t('page.instrumenttexts.aluminium_holder'),
  copper: t('page.instrumenttexts.copper_grid'),
  carbon: t('page.instrumenttexts.carbon_support_film'),
  ice: t('page.instrumenttexts.ice'),
  cytoplasm: t('page.instrumenttexts.cytoplasm'),
  nucleus: t('page.instrumenttexts.nucleus'),
  lipid: t('page.instrumenttexts.lipid'),
  platinum_sputter: t('page.instrumenttexts.pt_metal'),
  platinum_gis: 'GIS Pt',
  tungsten: t('page.instrumenttexts.tungsten'),
  pt_precursor: t('page.instrumenttexts.pt_precursor_not_cured'),
};

const labelOf = (table, name) => table[name] ?? String(name);
export const gasLabel = (gas) => labelOf(GAS_LABEL, gas);
export const materialLabel = (material) => labelOf(MATERIAL_LABEL, material);
export const coatingLabel = (material) => labelOf(COATING_LABEL, material);

const percent = (fraction) => `${finite(fraction) ? Math.round(fraction * 100) : MISSING}%`;

// ---- Gas injection ----

export function heatText(port) {
  return port.heat === 'heating' ? t('page.instrumenttexts.heating_progress', { heat_progress: percent(port.heat_progress) }) : labelOf(HEAT_LABEL, port.heat);
}

export function gasTemperatureText(port) {
  const base = `${finite(port.temperature) ? port.temperature.toFixed(1) : MISSING} °C`;
  return port.heat === 'cold' ? base : t('page.instrumenttexts.flow', { base, flux: percent(port.flux) });
}

// Crucible set-points: 25, 30, ... up to the working temperature + 25, and the working
// temperature itself, sorted; [value, label] pairs.
export function setpointOptions(working) {
  if (!finite(working)) return [];
  const values = [];
  for (let c = 25; c <= working + 25 + 1e-9; c += 5) values.push(c);
  if (!values.includes(working)) values.push(working);
  values.sort((a, b) => a - b);
  return values.map((c) => [c, `${c} °C${c === working ? t('page.instrumenttexts.usual') : ''}`]);
}

// Coating thickness: µm with 2 decimals from 1 µm, else nm with 1 decimal.
export function coatingThickness(metres) {
  if (!finite(metres)) return MISSING;
  return metres >= 1e-6 ? `${(metres * 1e6).toFixed(2)} µm` : `${(metres * 1e9).toFixed(1)} nm`;
}

export function coatingsText(coatings, cured) {
  if (!Array.isArray(coatings) || coatings.length === 0) return t('page.instrumenttexts.none');
  const text = coatings.map(([material, thickness]) => `${coatingLabel(material)} ${coatingThickness(thickness)}`).join(t('page.instrumenttexts.clause_separator'));
  if (!coatings.some(([material]) => material === 'pt_precursor')) return text;
  return t('page.instrumenttexts.the_top_pt_precursor', { text, cured: percent(cured) });
}

// ---- Needle ----

export function needleStatus(manipulator, moving) {
  if (!manipulator) return '';
  let text = manipulator.status === 'inserted' ? t('page.instrumenttexts.inserted') : t('page.instrumenttexts.retracted');
  if (moving) text += t('page.instrumenttexts.moving');
  if (manipulator.carrying) text += t('page.instrumenttexts.carrying_a_chunk');
  if (manipulator.adaptor) text += t('page.instrumenttexts.copper_block_fitted');
  return text;
}

const um0 = (metres) => `${(metres * 1e6).toFixed(0)} µm`;

// Where the tip lies in a view of half width `half` and half height half x aspect: "视场内",
// or "视场外（右 30 µm、上 5 µm）".
export function fieldText(u, v, half, aspect) {
  if (![u, v, half].every(finite)) return MISSING;
  const q = half * (finite(aspect) && aspect > 0 ? aspect : 0.66);
  const parts = [];
  if (Math.abs(u) > half) parts.push(`${u > 0 ? t('page.instrumenttexts.right') : t('page.instrumenttexts.left')} ${um0(Math.abs(u) - half)}`);
  if (Math.abs(v) > q) parts.push(`${v > 0 ? t('page.instrumenttexts.up') : t('page.instrumenttexts.down')} ${um0(Math.abs(v) - q)}`);
  return parts.length === 0 ? t('page.instrumenttexts.in_the_field_of') : t('page.instrumenttexts.outside_the_field_of', { value: parts.join(t('page.instrumenttexts.list_separator')) });
}

// The tip's offset from each view's centre: SEM straight down, FIB along the tilted column.
export function tipOffsets(state) {
  const [x, y, z] = state.manipulator?.tip ?? [];
  const sem = state.electron?.image_offset ?? [0, 0];
  const fib = state.ion?.image_offset ?? [0, 0];
  const a = state.machine?.column_angle ?? 0;
  return {
    sem: [x - sem[0], y - sem[1]],
    fib: [x - fib[0], y * Math.cos(a) + z * Math.sin(a) - fib[1]],
  };
}

export function tipText(tip) {
  if (!Array.isArray(tip)) return '';
  return t('page.instrumenttexts.tip_position', { value: tip.map((v) => (finite(v) ? (v * 1e6).toFixed(2) : MISSING)).join(', ') });
}

const weight = (v) => (finite(v) ? v.toExponential(1) : MISSING);

export function loadText(load) {
  if (!load) return '';
  let text = t('page.instrumenttexts.chunk_mass_pg_weight', { value: finite(load.mass) ? (load.mass * 1e15).toFixed(2) : MISSING, weight: weight(load.weight) });
  text += t('page.instrumenttexts.the_weld_holds_a', { force_capacity: weight(load.force_capacity), moment_capacity: weight(load.moment_capacity) });
  if (load.force > 0) text += t('page.instrumenttexts.last_set_down_with', { force: weight(load.force), moment: weight(load.moment) });
  if (load.swung > 0) text += t('page.instrumenttexts.swung_about_the_weld', { value: (load.swung / DEG).toFixed(1) });
  return text;
}

// ---- Ground truth ----

const um = (metres, decimals) => (finite(metres) ? (metres * 1e6).toFixed(decimals) : MISSING);

export function columnTruthLine(name, c) {
  const defocus = finite(c?.sample_distance) && finite(c?.working_distance) ? c.sample_distance - c.working_distance : null;
  const distance = finite(c?.sample_distance) ? (c.sample_distance * 1e3).toFixed(4) : MISSING;
  const offset = c?.image_offset ?? [];
  return t('page.instrumenttexts.specimen_at_mm_defocus', { name, distance, defocus: um(defocus, 1), value: um(c?.astigmatism, 1) })
    + t('page.instrumenttexts.landing_offset_m', { value: um(offset[0], 2), value2: um(offset[1], 2) });
}

// Layer thickness under the cross: "≥ 20 µm（到读数下限）" at the reading's end.
export function layerThickness(metres) {
  if (!finite(metres)) return MISSING;
  if (metres >= 19.99e-6) return t('page.instrumenttexts.at_reading_limit');
  return metres >= 1e-6 ? `${(metres * 1e6).toFixed(2)} µm` : `${(metres * 1e9).toFixed(0)} nm`;
}

export function truthText(state) {
  const layers = Array.isArray(state.centre_layers) && state.centre_layers.length > 0
    ? state.centre_layers.map(([m, thickness]) => `${materialLabel(m)} ${layerThickness(thickness)}`).join(' / ')
    : t('page.instrumenttexts.none');
  return [
    columnTruthLine('SEM', state.electron),
    columnTruthLine('FIB', state.ion),
    t('page.instrumenttexts.specimen_height_m_from', { value: um(state.specimen?.z, 1) }),
    t('page.instrumenttexts.solid_layers_along_the', { layers }),
  ].join('\n');
}

export function thinnestText(result) {
  if (!result) return t('page.instrumenttexts.no_specimen_under_cross');
  const degrees = finite(result.tilt_from_normal) ? Math.round(result.tilt_from_normal / DEG) : null;
  let kind = t('page.instrumenttexts.tilted');
  if (degrees !== null && degrees < 30) kind = t('page.instrumenttexts.nearly_flat');
  else if (degrees !== null && degrees > 60) kind = t('page.instrumenttexts.nearly_upright');
  const measured = result.thickness;
  let thickness = MISSING;
  if (finite(measured)) thickness = measured >= 19.99e-6 ? '≥ 20 µm' : layerThickness(measured);
  return t('page.instrumenttexts.lamella_thickness', { material: materialLabel(result.material), thickness })
    + t('page.instrumenttexts.thinnest_direction_from_the', { value: degrees ?? MISSING, kind });
}

// ---- Training and replay ----

export const OP_LABEL = {
  move_stage: t('page.instrumenttexts.stage_move'),
  stop_stage: t('page.instrumenttexts.stage_stop'),
  link_z: 'Link Z',
  set_pretilt: t('page.instrumenttexts.holder_pre_tilt'),
  set_beam: t('page.instrumenttexts.beam_settings'),
  set_focus: t('page.instrumenttexts.focus'),
  set_field_width: t('page.instrumenttexts.field_of_view'),
  start_patterning: t('page.instrumenttexts.start_milling'),
  stop_patterning: t('page.instrumenttexts.stop_milling'),
  needle_insert: t('page.instrumenttexts.needle_in'),
  needle_retract: t('page.instrumenttexts.needle_out'),
  needle_stop: t('page.instrumenttexts.needle_stop'),
  needle_move: t('page.instrumenttexts.needle_move'),
  needle_rotate: t('page.instrumenttexts.needle_rotate'),
  lift_out: t('page.instrumenttexts.lift_out'),
  place_down: t('page.instrumenttexts.set_down'),
  set_gas: 'GIS',
  sputter_coat: t('page.instrumenttexts.sputter_coating'),
  set_samples: t('page.instrumenttexts.load_samples'),
  take_over: t('page.instrumenttexts.instructor_take_over'),
};

// One recorded entry: "   12 s  移台", with the pattern count or gas, the refusal and the touch.
function opDetail(op) {
  if (op.op === 'start_patterning') return ` ×${Array.isArray(op.patterns) ? op.patterns.length : 0}`;
  if (op.op === 'set_gas') return ` ${op.gas}`;
  return '';
}

export function logLine(entry) {
  const op = entry?.op ?? {};
  const seconds = finite(entry?.t) ? entry.t.toFixed(0) : MISSING;
  let text = `${seconds.padStart(5)} s  ${labelOf(OP_LABEL, op.op)}${opDetail(op)}`;
  if (entry?.error) text += `  ✗ ${entry.error}`;
  if (entry?.touch) text += t('page.instrumenttexts.collision_alarm');
  return text;
}

export function stepLog(ops, step) {
  return ops.map((entry, i) => `${i + 1 <= step ? '●' : '○'} ${i + 1}. ${logLine(entry)}`).join('\n');
}

// "session-20261213204501" in UTC.
export function sessionName(date = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `session-${date.getUTCFullYear()}${two(date.getUTCMonth() + 1)}${two(date.getUTCDate())}`
    + `${two(date.getUTCHours())}${two(date.getUTCMinutes())}${two(date.getUTCSeconds())}`;
}

// ---- System and machine ----

export const VACUUM_LABEL = { vented: t('page.instrumenttexts.vented'), pumping: t('page.instrumenttexts.pumping'), pumped: t('page.instrumenttexts.high_vacuum'), venting: t('page.instrumenttexts.venting') };

// "2.5×10^-4 Pa"; a vented chamber reads "1.0×10^+5 Pa".
export function pressureText(pascal) {
  return finite(pascal) ? `${pascal.toExponential(1).replace('e', '×10^')} Pa` : `${MISSING} Pa`;
}

export const temperatureText = (celsius) => `${finite(celsius) ? celsius.toFixed(1) : MISSING} °C`;

export function contaminationText(metres, shieldIn) {
  const nm = finite(metres) ? (metres * 1e9).toFixed(1) : MISSING;
  return t('page.instrumenttexts.frost_rate', { nm, value: shieldIn ? t('page.instrumenttexts.cold_shield_in_about') : t('page.instrumenttexts.no_cold_shield_about') });
}

export const ION_SOURCE_LABEL = { plasma: t('page.instrumenttexts.plasma_xe_ar_o'), gallium: t('page.instrumenttexts.ga_liquid_metal') };

// The geometry form's texts from a machine.
export function machineForm(machine) {
  const deg = (rad) => (finite(rad) ? (rad / DEG).toFixed(1) : '');
  const mm = (m) => (finite(m) ? (m * 1000).toFixed(2) : '');
  return {
    angle: deg(machine?.column_angle),
    sem_wd: mm(machine?.sem_wd),
    fib_wd: mm(machine?.fib_wd),
    ion_source: machine?.ion_source ?? 'plasma',
    tilt_min: deg(machine?.tilt_range?.[0]),
    tilt_max: deg(machine?.tilt_range?.[1]),
  };
}

// The custom machine "应用" sends, from the form's texts.
export function customMachine(form) {
  return {
    preset: 'custom',
    column_angle: Number(form.angle) * DEG,
    sem_wd: Number(form.sem_wd) * 0.001,
    fib_wd: Number(form.fib_wd) * 0.001,
    ion_source: form.ion_source,
    tilt_range: [Number(form.tilt_min) * DEG, Number(form.tilt_max) * DEG],
  };
}
