// The dock's gas-injection tab: one row per gas port (heat, insert, open, crucible set-point,
// a skip while heating), the sputter coater, the coatings on the sample and the Pt target.

import { fromMarkup, setText, showValue } from './dock.js';
import { coatingsText, gasLabel, gasTemperatureText, heatText, setpointOptions } from './instrumenttexts.js';
import { t } from '../locale.js';

const OPEN_TITLE = t('page.gistab.open_valve_deposit_without');
const SETPOINT_TITLE = t('page.gistab.crucible_temperature_the_valve');
const SECONDS = [5, 10, 15, 30, 60, 120];
const CURRENTS = [10, 20, 30, 40];

const choices = (values, chosen, unit) =>
  values.map((v) => `<option value="${v}"${v === chosen ? ' selected' : ''}>${v} ${unit}</option>`).join('');

const MARKUP = `
  <div class="dock-tab gis-tab">
    <fieldset class="gis-ports"><legend>${t('page.gistab.gis_one_needle_inserted')}</legend>
      <table><tbody data-gis-rows></tbody></table>
    </fieldset>
    <fieldset><legend>${t('page.gistab.in_chamber_sputter_coater')}</legend>
      <label>${t('page.gistab.time')} <select data-coat-seconds>${choices(SECONDS, 15, 's')}</select></label>
      <label>${t('page.gistab.current')} <select data-coat-current>${choices(CURRENTS, 30, 'mA')}</select></label>
      <button type="button" data-coat>${t('page.gistab.start_coating')}</button>
    </fieldset>
    <fieldset class="coatings"><legend>${t('page.gistab.coatings')}</legend><span data-coatings></span></fieldset>
    <fieldset><legend>${t('page.gistab.pt_target_on_the')}</legend>
      <button type="button" data-pt-target>${t('page.gistab.move_to_the_pt')}</button>
      <span class="muted">${t('page.gistab.mill_the_target_at')}</span>
    </fieldset>
  </div>`;

const ROW_MARKUP = `
  <tr>
    <td data-gas-label></td>
    <td><span data-gas-heat></span>
      <button type="button" class="skip" data-gas-skip title="${t('page.gistab.skip_the_simulated_time')}" hidden>⏩</button></td>
    <td data-gas-temperature></td>
    <td><select data-gas-setpoint title="${SETPOINT_TITLE}" aria-label="${SETPOINT_TITLE}"></select></td>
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
  setText(q('[data-gas-action="heat"]'), port.heat === 'cold' ? t('page.gistab.heat') : t('page.gistab.cool'));
  const insert = q('[data-gas-action="insert"]');
  setText(insert, port.inserted ? t('page.gistab.retract') : t('page.gistab.insert'));
  insert.classList.toggle('active', port.inserted === true);
  const open = q('[data-gas-action="open"]');
  setText(open, port.open ? t('page.gistab.close_valve_depositing') : t('page.gistab.open_valve_to_deposit'));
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
