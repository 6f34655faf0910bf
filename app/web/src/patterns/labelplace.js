// Where the size labels of the FIB view's patterns go: each near its own pattern, never over
// another label, over another pattern when there is any other room, and never past the view's
// edges or under the tool bars at its top and bottom.
//
// A label's box is estimated from its text (11 px type: 6.5 px per Latin character, 11 px per
// wide one), so the placement needs no layout pass. Candidates in order: centred below the
// outline (the usual place), above it, right of it, left of it, then further below and above
// in 13 px steps, each also shifted half its width either way; each pulled inside the view. The
// first that touches neither a placed label nor another pattern wins. Failing that (a crowded
// small view), every place on a 10 x 13 px grid over the free band is tried: the nearest clear of
// labels and patterns, else the one clear of labels that covers the least of the patterns
// (weighed against its distance from the pattern); the last resort is the candidate with the least overlap, counting
// another label far worse than a pattern.

export const LABEL_HEIGHT = 13;
const ASCENT = 10;
const GAP = 4;
// The pattern tool bar's row at the bottom of the view and the information line, dose pill and
// measuring tools at its top (with their margins).
export const RESERVED_BOTTOM = 34;
export const RESERVED_TOP = 52;

export function textWidth(text) {
  let w = 0;
  for (const ch of text) w += ch.codePointAt(0) < 0x2000 ? 6.5 : 11;
  return w;
}

const boundsOf = (points) => ({
  left: Math.min(...points.map(([x]) => x)),
  right: Math.max(...points.map(([x]) => x)),
  top: Math.min(...points.map(([, y]) => y)),
  bottom: Math.max(...points.map(([, y]) => y)),
});

const OTHER_MARGIN = 6;
const grown = (b, m) => ({ left: b.left - m, right: b.right + m, top: b.top - m, bottom: b.bottom + m });
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const overlapArea = (a, b) =>
  Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) * Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));

// A label box around centre x and baseline y.
const boxAt = (x, y, w) => ({ left: x - w / 2, right: x + w / 2, top: y - ASCENT, bottom: y - ASCENT + LABEL_HEIGHT });

function candidates(item, bounds, w) {
  const below = bounds.bottom + 12;
  const above = bounds.top - GAP;
  const middle = (bounds.top + bounds.bottom) / 2 + 4;
  const list = [
    [item.anchorX, below], [item.anchorX, above],
    [bounds.right + GAP + w / 2, middle], [bounds.left - GAP - w / 2, middle],
  ];
  for (let k = 1; k <= 4; k += 1) list.push([item.anchorX, below + k * LABEL_HEIGHT], [item.anchorX, above - k * LABEL_HEIGHT]);
  const shifted = list.flatMap(([x, y]) => [[x - w / 2, y], [x + w / 2, y]]);
  return [...list, ...shifted];
}

// Pulls a label box inside the view above the reserved bottom row.
function inside([x, y], w, view) {
  const cx = Math.min(Math.max(x, w / 2 + 2), Math.max(w / 2 + 2, view.width - w / 2 - 2));
  const lowest = view.height - RESERVED_BOTTOM - LABEL_HEIGHT + ASCENT;
  const highest = Math.min(RESERVED_TOP + ASCENT, lowest);
  const cy = Math.min(Math.max(y, highest), Math.max(highest, lowest));
  return [cx, cy];
}

// The grid place clear of labels with the least cost, nearest the pattern among equals; null
// when every place touches a label.
function bestOnGrid(item, bounds, w, view, { free, cost }) {
  const places = [];
  const lowest = view.height - RESERVED_BOTTOM - LABEL_HEIGHT + ASCENT;
  for (let y = RESERVED_TOP + ASCENT; y <= lowest; y += LABEL_HEIGHT) {
    for (let x = w / 2 + 2; x <= view.width - w / 2 - 2; x += 10) places.push([x, y]);
  }
  const cy = (bounds.top + bounds.bottom) / 2;
  // A pixel further away weighs as much as 10 px² more of a pattern covered.
  const score = (c) => cost(c) + 10 * Math.hypot(c[0] - item.anchorX, c[1] - cy);
  let best = null;
  for (const c of places) {
    if (free(c) && (best === null || score(c) < best.score)) best = { c, score: score(c) };
  }
  return best?.c ?? null;
}

// items: [{ points: outline points on screen, anchorX, text }]; view: { width, height }.
// Answers one [x, y] (centre x, baseline y) per item, in order.
export function placeLabels(items, view) {
  const bounds = items.map((item) => boundsOf(item.points));
  const placed = [];
  return items.map((item, i) => {
    const w = textWidth(item.text);
    const options = candidates(item, bounds[i], w).map((c) => inside(c, w, view));
    const free = ([x, y]) => !placed.some((b) => overlaps(b, boxAt(x, y, w)));
    // Clear of its own pattern, and of the others with a margin: a label in the narrow gap of a
    // lamella pair would cover the lamella.
    const clear = ([x, y]) => bounds.every((b, j) => !overlaps(j === i ? b : grown(b, OTHER_MARGIN), boxAt(x, y, w)));
    const cost = ([x, y]) => {
      const box = boxAt(x, y, w);
      const onLabels = placed.reduce((sum, b) => sum + overlapArea(b, box), 0);
      const onPatterns = bounds.reduce((sum, b, j) => sum + overlapArea(j === i ? b : grown(b, OTHER_MARGIN), box), 0);
      return 100 * onLabels + onPatterns;
    };
    const chosen = options.find((c) => free(c) && clear(c)) ?? bestOnGrid(item, bounds[i], w, view, { free, cost }) ??
      options.reduce((best, c) => (cost(c) < cost(best) ? c : best));
    placed.push(boxAt(chosen[0], chosen[1], w));
    return chosen;
  });
}

// Whether two placed labels overlap (for tests and checks).
export function labelsOverlap(items, positions) {
  const boxes = items.map((item, i) => boxAt(positions[i][0], positions[i][1], textWidth(item.text)));
  return boxes.some((a, i) => boxes.some((b, j) => j > i && overlaps(a, b)));
}
