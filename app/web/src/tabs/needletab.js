// The dock's EasyLift tab: insert, retract and stop; centring under the SEM view; the drag flag;
// step moves; where the tip lies in each view; rotation; the copper adaptor and lift-out.

import { fromMarkup, setText, showValue } from './dock.js';
import { createHold } from '../store.js';
import { fieldText, loadText, needleStatus, tipOffsets, tipText } from './instrumenttexts.js';

const DEG = Math.PI / 180;
const MOVING_HOLD_MS = 800;
const STEPS = [0.1, 0.5, 1, 5, 20];
const ADAPTOR_TITLE = '冷冻 lift-out：针尖前装一块铜适配块，用 FIB 铣铜块边缘，溅射出的铜反沉积到铜块和块之间把它们焊在一起（冷冻下 GIS Pt 不能局部焊）';
const PROCEDURE = '冷冻下 GIS 只能整片喷，焊接全靠反沉积：针尖贴到块上（或留不到 2 µm 的缝），在交界旁边铣一个小框，溅出来的材料填进缝里把它们焊上（装了铜块就铣铜块靠近块的边缘，铜焊得更牢）。四周和底部都要切开，没切干净提的时候焊点会断。放到载网上：把块降到网格条上方不到 2 µm，在块边缘旁边的网格条上铣一下反沉积焊上，再用 FIB 在针和块之间铣一刀切断连接（FIB 切哪断哪；没焊住就切断，块会粘在它碰到的地方）。常温样品才能用 Pt dep 图形局部焊。';

const stepButtons = () => ['x', 'y', 'z'].map((axis) => [-1, 1].map((sign) =>
  `<button type="button" data-needle-step="${axis}" data-sign="${sign}">${axis.toUpperCase()}${sign < 0 ? '−' : '+'}</button>`).join('')).join('');

const MARKUP = `
  <div class="dock-tab needle-tab">
    <fieldset><legend>针 <span data-needle-status></span> <span class="pill alarm" data-needle-touch hidden>Touch Alarm</span></legend>
      <button type="button" data-needle="needle_insert">插入</button>
      <button type="button" data-needle="needle_retract">退出</button>
      <button type="button" data-needle="needle_stop">停止</button>
      <button type="button" data-needle-centre title="针尖（装了铜块时是铜块最低角，焊接点）移到 SEM 视场中心正上方，高度不变">移到视场中心上方</button>
      <label title="针插入时自动打开；⌘/Ctrl+J 切换"><input type="checkbox" data-needle-drag>在 SEM / FIB 图上拖动移针（图右侧 Z 区上下拖调高度）</label>
    </fieldset>
    <fieldset><legend>步进移动（腔体坐标：X 右、Y 上、Z 朝 SEM）</legend>
      <label>步长 <select data-needle-step-size>${STEPS.map((s) => `<option value="${s}"${s === 1 ? ' selected' : ''}>${s} µm</option>`).join('')}</select></label>
      ${stepButtons()}
      <span class="value" data-needle-tip></span>
      <span class="muted" data-needle-views></span>
    </fieldset>
    <fieldset><legend>旋转（EX）</legend>
      <label>R <input type="range" min="-180" max="180" step="1" data-needle-rotation> <span class="value" data-needle-rotation-value></span></label>
    </fieldset>
    <fieldset class="liftout"><legend>Lift-out</legend>
      <button type="button" data-needle-adaptor title="${ADAPTOR_TITLE}"></button>
      <button type="button" data-needle="lift_out">提起</button>
      <span class="badge" data-needle-event hidden></span>
      <span data-needle-load></span>
      <div class="muted note">${PROCEDURE}</div>
    </fieldset>
  </div>`;

// The tip (or the adaptor's lowest corner) straight over the SEM view's centre, height unchanged.
function centreMove(state) {
  const shift = state.electron?.beam_shift ?? [0, 0];
  const m = state.manipulator ?? {};
  const corner = m.adaptor_corner;
  const d = Array.isArray(corner) && Array.isArray(m.tip) ? [corner[0] - m.tip[0], corner[1] - m.tip[1]] : [0, 0];
  return { op: 'needle_move', x: shift[0] - d[0], y: shift[1] - d[1] };
}

function wireButtons(el, dock, needleDrag) {
  for (const button of el.querySelectorAll('[data-needle]')) {
    button.addEventListener('click', () => dock.send({ op: button.dataset.needle }));
  }
  el.querySelector('[data-needle-centre]').addEventListener('click', () => dock.sendFresh(centreMove));
  const drag = el.querySelector('[data-needle-drag]');
  drag.addEventListener('change', () => needleDrag.set(drag.checked));
  needleDrag.subscribe((on) => {
    drag.checked = on;
  });
  for (const button of el.querySelectorAll('[data-needle-step]')) {
    button.addEventListener('click', () => {
      const step = (Number(el.querySelector('[data-needle-step-size]').value) * Number(button.dataset.sign)) / 1e6;
      dock.send({ op: 'needle_move', relative: true, [button.dataset.needleStep]: step });
    });
  }
  const rotation = el.querySelector('[data-needle-rotation]');
  const rotationText = el.querySelector('[data-needle-rotation-value]');
  rotation.addEventListener('input', () => {
    rotationText.textContent = `${rotation.value}°`;
  });
  rotation.addEventListener('change', () => {
    rotation.blur();
    dock.send({ op: 'needle_rotate', rotation: Number(rotation.value) * DEG });
  });
  el.querySelector('[data-needle-adaptor]').addEventListener('click', () => {
    dock.send({ op: 'needle_adaptor', on: !dock.last?.manipulator?.adaptor });
  });
}

// Half the field width and the pane's aspect (height / width) of one image view.
function viewShape(state, beam, pane) {
  const box = document.querySelector(`.pane[data-pane="${pane}"] .view`)?.getBoundingClientRect();
  return { half: (state[beam]?.horizontal_field_width ?? NaN) / 2, aspect: box && box.width > 0 ? box.height / box.width : 0.66 };
}

function viewsText(state) {
  if (state.manipulator?.status !== 'inserted') return '';
  const offsets = tipOffsets(state);
  const part = (beam, pane, [u, v]) => {
    const { half, aspect } = viewShape(state, beam, pane);
    return fieldText(u, v, half, aspect);
  };
  return `SEM：${part('electron', 'sem', offsets.sem)}；FIB：${part('ion', 'fib', offsets.fib)}`;
}

function refresh(el, state, hold) {
  const m = state.manipulator;
  if (!m) return;
  const q = (selector) => el.querySelector(selector);
  setText(q('[data-needle-status]'), needleStatus(m, hold('needle', m.moving === true)));
  q('[data-needle-touch]').hidden = !m.touch;
  setText(q('[data-needle-tip]'), tipText(m.tip));
  setText(q('[data-needle-views]'), viewsText(state));
  const rotation = q('[data-needle-rotation]');
  if (Number.isFinite(m.rotation) && document.activeElement !== rotation) {
    showValue(rotation, String(m.rotation / DEG));
    setText(q('[data-needle-rotation-value]'), `${(m.rotation / DEG).toFixed(1)}°`);
  }
  setText(q('[data-needle-adaptor]'), m.adaptor ? '卸下铜块' : '装上铜块');
  const event = q('[data-needle-event]');
  event.hidden = !m.event;
  setText(event, m.event ? String(m.event) : '');
  setText(q('[data-needle-load]'), loadText(m.load));
}

export function mountNeedleTab(dock, needleDrag) {
  const el = fromMarkup(MARKUP);
  wireButtons(el, dock, needleDrag);
  const hold = createHold(MOVING_HOLD_MS);
  dock.addRefresher((state) => refresh(el, state, hold));
  dock.body('needle').append(el);
  return { el };
}
