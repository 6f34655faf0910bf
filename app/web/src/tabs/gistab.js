// The dock's gas-injection tab: one row per gas port (heat, insert, open, crucible set-point,
// a skip while heating), the sputter coater, the coatings on the sample and the Pt target.

import { fromMarkup, setText, showValue } from './dock.js';
import { coatingsText, gasLabel, gasTemperatureText, heatText, setpointOptions } from './instrumenttexts.js';

const OPEN_TITLE = '开阀 = 不打束直接喷镀（冷冻喷镀），一直开着会一直镀。用束沉积（画带气体的图形）不需要开阀，加工时自动供气';
const SETPOINT_TITLE = '坩埚温度：到温才能开阀。温度越高前驱体蒸气压越高，出气越多，喷镀越厚、沉积越快（约每 10 °C 翻一倍）';
const SECONDS = [5, 10, 15, 30, 60, 120];
const CURRENTS = [10, 20, 30, 40];

const choices = (values, chosen, unit) =>
  values.map((v) => `<option value="${v}"${v === chosen ? ' selected' : ''}>${v} ${unit}</option>`).join('');

const MARKUP = `
  <div class="dock-tab gis-tab">
    <fieldset class="gis-ports"><legend>GIS（同一时间只能插一根针；束沉积只需加热+插入，开阀是不打束的喷镀）</legend>
      <table><tbody data-gis-rows></tbody></table>
    </fieldset>
    <fieldset><legend>舱内溅射镀膜仪（金属 Pt）</legend>
      <label>时间 <select data-coat-seconds>${choices(SECONDS, 15, 's')}</select></label>
      <label>电流 <select data-coat-current>${choices(CURRENTS, 30, 'mA')}</select></label>
      <button type="button" data-coat>开始镀膜</button>
    </fieldset>
    <fieldset class="coatings"><legend>已镀膜</legend><span data-coatings></span></fieldset>
    <fieldset><legend>Pt 靶（座子上 y = +2.3 mm）</legend>
      <button type="button" data-pt-target>移到 Pt 靶</button>
      <span class="muted">在 FIB 下用大束流铣靶，溅射出的 Pt 会镀到载网上</span>
    </fieldset>
  </div>`;

const ROW_MARKUP = `
  <tr>
    <td data-gas-label></td>
    <td><span data-gas-heat></span>
      <button type="button" class="skip" data-gas-skip title="跳过模拟时间，直接到温" hidden>⏩</button></td>
    <td data-gas-temperature></td>
    <td><select data-gas-setpoint title="${SETPOINT_TITLE}"></select></td>
    <td><button type="button" data-gas-action="heat"></button>
      <button type="button" data-gas-action="insert"></button>
      <button type="button" data-gas-action="open" title="${OPEN_TITLE}"></button></td>
  </tr>`;

// A row of one port; `port()` answers the port's newest state.
function portRow(gas, working, dock, port) {
  const row = fromMarkup(`<table><tbody>${ROW_MARKUP}</tbody></table>`).querySelector('tr');
  row.dataset.gas = gas;
  row.querySelector('[data-gas-label]').textContent = gasLabel(gas);
  const select = row.querySelector('[data-gas-setpoint]');
  if (gas === 'enh_etch') select.remove();
  else for (const [value, text] of setpointOptions(working)) select.add(new Option(text, String(value)));
  const setGas = (update) => dock.send({ op: 'set_gas', gas, update });
  select.addEventListener('change', () => setGas({ temperature: Number(select.value) }));
  row.querySelector('[data-gas-skip]').addEventListener('click', () => dock.send({ op: 'fast_forward', which: ['gis_heating'] }));
  const updates = {
    heat: () => ({ heat: port().heat === 'cold' }),
    insert: () => ({ insert: !port().inserted }),
    open: () => ({ open: !port().open }),
  };
  for (const button of row.querySelectorAll('[data-gas-action]')) {
    button.addEventListener('click', () => setGas(updates[button.dataset.gasAction]()));
  }
  return row;
}

function showPort(row, port) {
  const q = (selector) => row.querySelector(selector);
  setText(q('[data-gas-heat]'), heatText(port));
  q('[data-gas-skip]').hidden = port.heat !== 'heating';
  setText(q('[data-gas-temperature]'), gasTemperatureText(port));
  const select = q('[data-gas-setpoint]');
  if (select) showValue(select, String(port.setpoint));
  setText(q('[data-gas-action="heat"]'), port.heat === 'cold' ? '加热' : '冷却');
  const insert = q('[data-gas-action="insert"]');
  setText(insert, port.inserted ? '退出' : '插入');
  insert.classList.toggle('active', port.inserted === true);
  const open = q('[data-gas-action="open"]');
  setText(open, port.open ? '关阀（正在喷镀）' : '开阀喷镀');
  open.classList.toggle('active', port.open === true);
}

export function mountGisTab(dock) {
  const el = fromMarkup(MARKUP);
  const rows = el.querySelector('[data-gis-rows]');
  let built = false;
  const portOf = (gas) => () => (dock.last?.gis ?? []).find((p) => p.gas === gas) ?? {};
  el.querySelector('[data-coat]').addEventListener('click', () => {
    const seconds = Number(el.querySelector('[data-coat-seconds]').value);
    const current = Number(el.querySelector('[data-coat-current]').value);
    dock.send({ op: 'sputter_coat', seconds, current_ma: current });
  });
  el.querySelector('[data-pt-target]').addEventListener('click', () => dock.send({ op: 'move_stage', x: 0, y: -0.0023 }));
  dock.addRefresher((state) => {
    const ports = Array.isArray(state.gis) ? state.gis : [];
    // Built once from the first state's ports; later states update the rows in place.
    if (!built && ports.length > 0) {
      built = true;
      rows.replaceChildren(...ports.map((p) => portRow(p.gas, p.working_temperature, dock, portOf(p.gas))));
    }
    for (const port of ports) {
      const row = rows.querySelector(`tr[data-gas="${port.gas}"]`);
      if (row) showPort(row, port);
    }
    setText(el.querySelector('[data-coatings]'), coatingsText(state.coatings, state.precursor_cured));
  });
  dock.body('gis').append(el);
  return { el };
}
