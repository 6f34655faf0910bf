// What the tabs of the instrument's parts show, without touching the page: the gases and
// coatings, the needle, the ground truth, the replay's operation log, the vacuum and cryo stage,
// and the machine's geometry. Labels, number formats and the texts built from a state.

import { MISSING } from '../format.js';

const DEG = Math.PI / 180;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export const GAS_LABEL = {
  pt_dep: 'Pt 沉积',
  c_dep: 'C 沉积',
  w_dep: 'W 沉积',
  ins_dep: '绝缘沉积',
  enh_etch: '增强刻蚀',
};

export const HEAT_LABEL = { cold: '冷', heating: '加热中', warm: '已热' };

export const COATING_LABEL = {
  platinum_gis: 'GIS Pt（有机金属）',
  pt_precursor: 'GIS Pt 前驱体',
  platinum_sputter: '金属 Pt',
  carbon: 'C',
  oxide: '绝缘层',
};

export const MATERIAL_LABEL = {
  silicon: '硅',
  oxide: '氧化物',
  gold: '金',
  aluminium: '铝（样品座）',
  copper: '铜（载网）',
  carbon: '碳（支持膜）',
  ice: '冰',
  cytoplasm: '细胞质',
  nucleus: '细胞核',
  lipid: '脂质',
  platinum_sputter: '金属 Pt',
  platinum_gis: 'GIS Pt',
  tungsten: '钨',
  pt_precursor: 'Pt 前驱体（未固化）',
};

const labelOf = (table, name) => table[name] ?? String(name);
export const gasLabel = (gas) => labelOf(GAS_LABEL, gas);
export const materialLabel = (material) => labelOf(MATERIAL_LABEL, material);
export const coatingLabel = (material) => labelOf(COATING_LABEL, material);

const percent = (fraction) => `${finite(fraction) ? Math.round(fraction * 100) : MISSING}%`;

// ---- Gas injection ----

export function heatText(port) {
  return port.heat === 'heating' ? `加热中 ${percent(port.heat_progress)}` : labelOf(HEAT_LABEL, port.heat);
}

export function gasTemperatureText(port) {
  const base = `${finite(port.temperature) ? port.temperature.toFixed(1) : MISSING} °C`;
  return port.heat === 'cold' ? base : `${base} · 出气 ${percent(port.flux)}`;
}

// Crucible set-points: 25, 30, ... up to the working temperature + 25, and the working
// temperature itself, sorted; [value, label] pairs.
export function setpointOptions(working) {
  if (!finite(working)) return [];
  const values = [];
  for (let t = 25; t <= working + 25 + 1e-9; t += 5) values.push(t);
  if (!values.includes(working)) values.push(working);
  values.sort((a, b) => a - b);
  return values.map((t) => [t, `${t} °C${t === working ? '（常用）' : ''}`]);
}

// Coating thickness: µm with 2 decimals from 1 µm, else nm with 1 decimal.
export function coatingThickness(metres) {
  if (!finite(metres)) return MISSING;
  return metres >= 1e-6 ? `${(metres * 1e6).toFixed(2)} µm` : `${(metres * 1e9).toFixed(1)} nm`;
}

export function coatingsText(coatings, cured) {
  if (!Array.isArray(coatings) || coatings.length === 0) return '无';
  const text = coatings.map(([material, thickness]) => `${coatingLabel(material)} ${coatingThickness(thickness)}`).join('，');
  if (!coatings.some(([material]) => material === 'pt_precursor')) return text;
  return `${text}。最上层 Pt 前驱体已被束固化 ${percent(cured)}（刚喷完发亮，成像/离子束扫描后逐渐变暗）`;
}

// ---- Needle ----

export function needleStatus(manipulator, moving) {
  if (!manipulator) return '';
  let text = manipulator.status === 'inserted' ? '已插入' : '已退出';
  if (moving) text += ' · 移动中';
  if (manipulator.carrying) text += ' · 带着块';
  if (manipulator.adaptor) text += ' · 装着铜块';
  return text;
}

const um0 = (metres) => `${(metres * 1e6).toFixed(0)} µm`;

// Where the tip lies in a view of half width `half` and half height half x aspect: "视场内",
// or "视场外（右 30 µm、上 5 µm）".
export function fieldText(u, v, half, aspect) {
  if (![u, v, half].every(finite)) return MISSING;
  const q = half * (finite(aspect) && aspect > 0 ? aspect : 0.66);
  const parts = [];
  if (Math.abs(u) > half) parts.push(`${u > 0 ? '右' : '左'} ${um0(Math.abs(u) - half)}`);
  if (Math.abs(v) > q) parts.push(`${v > 0 ? '上' : '下'} ${um0(Math.abs(v) - q)}`);
  return parts.length === 0 ? '视场内' : `视场外（${parts.join('、')}）`;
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
  return `针尖 (${tip.map((v) => (finite(v) ? (v * 1e6).toFixed(2) : MISSING)).join(', ')}) µm`;
}

const weight = (v) => (finite(v) ? v.toExponential(1) : MISSING);

export function loadText(load) {
  if (!load) return '';
  let text = `块质量 ${finite(load.mass) ? (load.mass * 1e15).toFixed(2) : MISSING} pg，重 ${weight(load.weight)} N`;
  text += `｜焊点能承受拉力 ${weight(load.force_capacity)} N、弯矩 ${weight(load.moment_capacity)} N·m`;
  if (load.force > 0) text += `｜上次放下受力 ${weight(load.force)} N、弯矩 ${weight(load.moment)} N·m`;
  if (load.swung > 0) text += `｜已绕焊点转 ${(load.swung / DEG).toFixed(1)}°（转多了焊点会裂开）`;
  return text;
}

// ---- Ground truth ----

const um = (metres, decimals) => (finite(metres) ? (metres * 1e6).toFixed(decimals) : MISSING);

export function columnTruthLine(name, c) {
  const defocus = finite(c?.sample_distance) && finite(c?.working_distance) ? c.sample_distance - c.working_distance : null;
  const distance = finite(c?.sample_distance) ? (c.sample_distance * 1e3).toFixed(4) : MISSING;
  const offset = c?.image_offset ?? [];
  return `${name}  样品距 ${distance} mm  离焦 ${um(defocus, 1)} µm  像散 ${um(c?.astigmatism, 1)} µm  `
    + `落点偏移 (${um(offset[0], 2)}, ${um(offset[1], 2)}) µm`;
}

// Layer thickness under the cross: "≥ 20 µm（到读数下限）" at the reading's end.
export function layerThickness(metres) {
  if (!finite(metres)) return MISSING;
  if (metres >= 19.99e-6) return '≥ 20 µm（到读数下限）';
  return metres >= 1e-6 ? `${(metres * 1e6).toFixed(2)} µm` : `${(metres * 1e9).toFixed(0)} nm`;
}

export function truthText(state) {
  const layers = Array.isArray(state.centre_layers) && state.centre_layers.length > 0
    ? state.centre_layers.map(([m, t]) => `${materialLabel(m)} ${layerThickness(t)}`).join(' / ')
    : '无';
  return [
    columnTruthLine('SEM', state.electron),
    columnTruthLine('FIB', state.ion),
    `样品高度 ${um(state.specimen?.z, 1)} µm（相对共心点）`,
    `SEM 中心十字下沿电子束的实体层（从上往下，20 µm 内）：${layers}`,
  ].join('\n');
}

export function thinnestText(result) {
  if (!result) return '中心十字处最薄方向厚度：十字下没有样品';
  const degrees = finite(result.tilt_from_normal) ? Math.round(result.tilt_from_normal / DEG) : null;
  let kind = '斜';
  if (degrees !== null && degrees < 30) kind = '接近平躺';
  else if (degrees !== null && degrees > 60) kind = '接近竖直';
  const t = result.thickness;
  let thickness = MISSING;
  if (finite(t)) thickness = t >= 19.99e-6 ? '≥ 20 µm' : layerThickness(t);
  return `中心十字处最薄方向厚度（薄片厚度）：${materialLabel(result.material)} ${thickness}`
    + `（最薄方向偏离样品法向 ${degrees ?? MISSING}°，${kind}的片）`;
}

// ---- Training and replay ----

export const OP_LABEL = {
  move_stage: '移台',
  stop_stage: '停台',
  link_z: 'Link Z',
  set_pretilt: '座子预倾',
  set_beam: '束设置',
  set_focus: '对焦',
  set_field_width: '视场',
  start_patterning: '开始加工',
  stop_patterning: '停止加工',
  needle_insert: '插针',
  needle_retract: '退针',
  needle_stop: '停针',
  needle_move: '移针',
  needle_rotate: '转针',
  lift_out: '提起',
  place_down: '放下',
  set_gas: 'GIS',
  sputter_coat: '溅射镀膜',
  set_samples: '装样品',
  take_over: '教师接管',
};

// One recorded entry: "   12 s  移台", with the pattern count or gas, the refusal and the touch.
function opDetail(op) {
  if (op.op === 'start_patterning') return ` ×${Array.isArray(op.patterns) ? op.patterns.length : 0}`;
  if (op.op === 'set_gas') return ` ${op.gas}`;
  return '';
}

export function logLine(entry) {
  const op = entry?.op ?? {};
  const t = finite(entry?.t) ? entry.t.toFixed(0) : MISSING;
  let text = `${t.padStart(5)} s  ${labelOf(OP_LABEL, op.op)}${opDetail(op)}`;
  if (entry?.error) text += `  ✗ ${entry.error}`;
  if (entry?.touch) text += '  ⚠ 碰撞报警';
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

export const VACUUM_LABEL = { vented: '已放气', pumping: '抽真空中', pumped: '高真空', venting: '放气中' };

// "2.5×10^-4 Pa"; a vented chamber reads "1.0×10^+5 Pa".
export function pressureText(pascal) {
  return finite(pascal) ? `${pascal.toExponential(1).replace('e', '×10^')} Pa` : `${MISSING} Pa`;
}

export const temperatureText = (celsius) => `${finite(celsius) ? celsius.toFixed(1) : MISSING} °C`;

export function contaminationText(metres, shieldIn) {
  const nm = finite(metres) ? (metres * 1e9).toFixed(1) : MISSING;
  return `${nm} nm（${shieldIn ? '冷屏在，约 3 nm/h' : '无冷屏，约 45 nm/h'}）`;
}

export const ION_SOURCE_LABEL = { plasma: '等离子（Xe/Ar/O₂/N₂）', gallium: 'Ga 液态金属' };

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
