// The other beam's field outlined on each image view, as an aid to bringing both beams onto the
// same spot. Worked out on the page from the state alone, as a trainee would: the two beams are
// taken to meet on the specimen at the view centres (the eucentric coincidence point; beam shift
// and scan rotation are left out), the specimen surface there is flat and tilted with the stage
// about the holder's x axis, and each field is a rectangle in its column's image plane. The
// other field's corners go down the other beam onto that surface and are then seen along this
// beam.
//
// Chamber axes: x along the tilt axis, z up. The electron beam runs down -z with its image x
// along x and image up along y; the ion beam runs down at the column angle a, (0, sin a, -cos a),
// with image x along x and image up along (0, cos a, sin a). The stage tilt t turns the surface
// normal to (0, -sin t, cos t): at t = a it faces the ion beam.

import { t } from '../locale.js';

const dot = (p, q) => p[0] * q[0] + p[1] * q[1] + p[2] * q[2];

function columnAxes(beam, angle) {
  if (beam === 'electron') return { dir: [0, 0, -1], u: [1, 0, 0], v: [0, 1, 0] };
  return { dir: [0, Math.sin(angle), -Math.cos(angle)], u: [1, 0, 0], v: [0, Math.cos(angle), Math.sin(angle)] };
}

// Corners (CSS pixels of this view, clockwise from top left) of the other beam's field, or null
// when the state does not tell. `view` and `otherView` are {width, height} in CSS pixels: the
// other field's height follows its view's shape.
// The figures the outline needs, or null when the state lacks one.
function outlineInputs(state, beam) {
  const other = beam === 'electron' ? 'ion' : 'electron';
  const s = state ?? {};
  const inputs = {
    other,
    angle: s.machine?.column_angle,
    tilt: s.stage?.tilt ?? 0,
    here: s[beam]?.horizontal_field_width,
    there: s[other]?.horizontal_field_width,
  };
  return [inputs.angle, inputs.tilt, inputs.here, inputs.there].every(Number.isFinite) ? inputs : null;
}

export function otherFieldOutline(state, beam, view, otherView) {
  const inputs = outlineInputs(state, beam);
  if (!inputs || !(view.width > 0) || !(otherView.width > 0)) return null;
  const { other, angle, tilt, here, there } = inputs;
  const own = columnAxes(beam, angle);
  const o = columnAxes(other, angle);
  const normal = [0, -Math.sin(tilt), Math.cos(tilt)];
  const towardSurface = dot(o.dir, normal);
  if (Math.abs(towardSurface) < 1e-6) return null; // the other beam grazes the surface
  const halfW = there / 2;
  const halfH = (there * otherView.height) / otherView.width / 2;
  const metresPerPixel = here / view.width;
  return [[-halfW, halfH], [halfW, halfH], [halfW, -halfH], [-halfW, -halfH]].map(([a, b]) => {
    const q = [0, 1, 2].map((k) => a * o.u[k] + b * o.v[k]);
    const s = -dot(q, normal) / towardSurface;
    const p = [0, 1, 2].map((k) => q[k] + s * o.dir[k]);
    return [view.width / 2 + dot(p, own.u) / metresPerPixel, view.height / 2 - dot(p, own.v) / metresPerPixel];
  });
}

// The outline on `view` (this beam's section), redrawn with every state and resize.
export function mountCoincidenceOutline(view, beam, otherView, store) {
  const NS = 'http://www.w3.org/2000/svg';
  const layer = document.createElementNS(NS, 'svg');
  layer.setAttribute('class', 'coincidence');
  const shape = document.createElementNS(NS, 'polygon');
  layer.append(shape);
  const label = document.createElementNS(NS, 'text');
  label.textContent = beam === 'electron' ? t('page.coincidence.fib_field_of_view') : t('page.coincidence.sem_field_of_view');
  layer.append(label);
  view.append(layer);
  const draw = (state = store.get()) => {
    const corners = otherFieldOutline(state, beam, { width: view.clientWidth, height: view.clientHeight },
      { width: otherView.clientWidth, height: otherView.clientHeight });
    layer.style.display = corners ? '' : 'none';
    if (!corners) return;
    shape.setAttribute('points', corners.map(([x, y]) => `${x},${y}`).join(' '));
    label.setAttribute('x', String(corners[0][0] + 4));
    label.setAttribute('y', String(corners[0][1] + 12));
  };
  const unsubscribe = store.subscribe(draw);
  const resize = new ResizeObserver(() => draw());
  resize.observe(view);
  return { layer, stop: () => { unsubscribe(); resize.disconnect(); } };
}
