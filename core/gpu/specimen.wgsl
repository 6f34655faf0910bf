// Mirrors the core's specimen module (noise, chip, grid): the bare specimen as a signed
// distance field in holder coordinates, in micrometres and single precision.

const SILICON: u32 = 0u;
const OXIDE: u32 = 1u;
const GOLD: u32 = 2u;
const ALUMINIUM: u32 = 3u;
const VOID: u32 = 4u;
const COPPER: u32 = 5u;
const CARBON: u32 = 6u;
const ICE: u32 = 7u;
const CYTOPLASM: u32 = 8u;
const NUCLEUS: u32 = 9u;
const LIPID: u32 = 10u;
const PT_SPUTTER: u32 = 11u;
const PT_GIS: u32 = 12u;
const TUNGSTEN: u32 = 13u;
const PT_PRECURSOR: u32 = 14u;

const CHIP_POSITION: vec2<f32> = vec2<f32>(-6000.0, 0.0);
const GRID1_POSITION: vec2<f32> = vec2<f32>(0.0, 0.0);
const GRID2_POSITION: vec2<f32> = vec2<f32>(6000.0, 0.0);
const PT_TARGET_POSITION: vec2<f32> = vec2<f32>(0.0, 2300.0);
const PT_TARGET_HALF: vec2<f32> = vec2<f32>(250.0, 150.0);
const PLATE_TOP: f32 = -400.0;
const POCKET_BOTTOM: f32 = -1500.0;
const PLATE_RADIUS: f32 = 10000.0;
const SLOT_BOUND: f32 = 1800.0;
const CHIP_HALF: f32 = 1500.0;
const Z_MIN: f32 = -1600.0;
const Z_MAX: f32 = 300.0;
const NEEDLE_Z_MAX: f32 = 3000.0;
const GRID_RADIUS: f32 = 1500.0;
const CLIP_INNER: f32 = 1300.0;
const CLIP_OUTER: f32 = 1750.0;
const CLIP_TOP: f32 = 250.0;
const BAR_THICKNESS: f32 = 18.0;
const RIM_INNER: f32 = 1350.0;
const FILM: f32 = 0.02;
const HOLE_PITCH: f32 = 3.0;
const HOLE_RADIUS: f32 = 1.0;
const CELL_LATTICE: f32 = 15.0;
const FILM_NONE: u32 = 0u;
const FILM_HOLEY: u32 = 2u;
const LOAD_CELLS: u32 = 1u;
const LOAD_TISSUE: u32 = 2u;
const TISSUE_CENTRE: vec3<f32> = vec3<f32>(0.0, 0.0, 60.0);
const TISSUE_RADII: vec3<f32> = vec3<f32>(220.0, 160.0, 70.0);
// Stands in for an infinite distance.
const FAR: f32 = 1.0e30;

struct Sdf {
  d: f32,
  m: u32,
}

struct Surface {
  h: f32,
  m: u32,
}

struct GridConfig {
  mesh: u32,
  film: u32,
  load: u32,
}

struct Cell {
  found: bool,
  c: vec3<f32>,
  r: vec3<f32>,
  h: u32,
}

// ---- Hashing and value noise ----

fn mix32(v: u32) -> u32 {
  var x = v;
  x ^= x >> 16u;
  x *= 0x7feb352du;
  x ^= x >> 15u;
  x *= 0x846ca68bu;
  return x ^ (x >> 16u);
}

fn hash(i: u32, j: u32, salt: u32) -> u32 {
  return mix32((i * 0x8da6b343u) ^ (j * 0xd8163841u) ^ (salt * 0xcb1ab31fu));
}

fn unit(h: u32, k: u32) -> f32 {
  return f32(mix32(h ^ (k * 0x9e3779b9u))) / 4294967296.0;
}

fn hash3(i: u32, j: u32, k: u32, salt: u32) -> u32 {
  return hash(i, j, salt ^ (k * 0x2c1b3c6du));
}

// The low 32 bits of a floored lattice coordinate.
fn index_bits(floored: f32) -> u32 {
  return bitcast<u32>(i32(floored));
}

// Nearest integer, halves away from zero.
fn round_away(v: f32) -> f32 {
  return sign(v) * floor(abs(v) + 0.5);
}

fn edge(inside: f32, width: f32) -> f32 {
  let t = clamp(inside / width, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

fn smooth01(t: f32) -> f32 {
  return t * t * (3.0 - 2.0 * t);
}

fn smooth_max(a: f32, b: f32, k: f32) -> f32 {
  let w = clamp(0.5 + 0.5 * (a - b) / k, 0.0, 1.0);
  return b + (a - b) * w + k * w * (1.0 - w);
}

fn corner2(a: u32, b: u32, salt: u32) -> f32 {
  return 2.0 * unit(hash(a, b, salt), 0u) - 1.0;
}

fn corner3(a: u32, b: u32, c: u32, salt: u32) -> f32 {
  return 2.0 * unit(hash3(a, b, c, salt), 0u) - 1.0;
}

fn value_noise(x: f32, y: f32, salt: u32) -> f32 {
  let fx = floor(x);
  let fy = floor(y);
  let i = index_bits(fx);
  let j = index_bits(fy);
  let sx = smooth01(x - fx);
  let sy = smooth01(y - fy);
  let c00 = corner2(i, j, salt);
  let c10 = corner2(i + 1u, j, salt);
  let c01 = corner2(i, j + 1u, salt);
  let c11 = corner2(i + 1u, j + 1u, salt);
  let top = c00 + (c10 - c00) * sx;
  let bottom = c01 + (c11 - c01) * sx;
  return top + (bottom - top) * sy;
}

fn noise_plane(i: u32, j: u32, k: u32, sx: f32, sy: f32, salt: u32) -> f32 {
  let c00 = corner3(i, j, k, salt);
  let c10 = corner3(i + 1u, j, k, salt);
  let c01 = corner3(i, j + 1u, k, salt);
  let c11 = corner3(i + 1u, j + 1u, k, salt);
  let top = c00 + (c10 - c00) * sx;
  let bottom = c01 + (c11 - c01) * sx;
  return top + (bottom - top) * sy;
}

fn value_noise3(x: f32, y: f32, z: f32, salt: u32) -> f32 {
  let f = floor(vec3<f32>(x, y, z));
  let i = index_bits(f.x);
  let j = index_bits(f.y);
  let k = index_bits(f.z);
  let sx = smooth01(x - f.x);
  let sy = smooth01(y - f.y);
  let sz = smooth01(z - f.z);
  let lower = noise_plane(i, j, k, sx, sy, salt);
  let upper = noise_plane(i, j, k + 1u, sx, sy, salt);
  return lower + (upper - lower) * sz;
}

// ---- Test chip ----

fn raise(s: ptr<function, Surface>, h: f32, m: u32) {
  if (h > max((*s).h, 0.0)) {
    *s = Surface(h, m);
  }
}

fn lattice_feature(s: ptr<function, Surface>, x: f32, y: f32) {
  let cell = 25.0;
  let fi = floor(x / cell);
  let fj = floor(y / cell);
  let h = hash(index_bits(fi), index_bits(fj), 0x5eedu);
  let cx = (fi + 0.5) * cell + (unit(h, 1u) - 0.5) * 8.0;
  let cy = (fj + 0.5) * cell + (unit(h, 2u) - 0.5) * 8.0;
  // Keep the gold cross clear.
  if ((abs(cx) < 72.0 && abs(cy) < 16.0) || (abs(cy) < 72.0 && abs(cx) < 16.0)) {
    return;
  }
  let dx = x - cx;
  let dy = y - cy;
  let d = sqrt(dx * dx + dy * dy);
  let size = unit(h, 3u);
  switch (h % 8u) {
    case 0u, 1u: {
      let r = 2.0 + 3.0 * size;
      let top = 1.0 + 2.0 * unit(h, 4u);
      raise(s, top * edge(r - d, 0.3), SILICON);
    }
    case 2u: {
      let a = 3.0 + 3.0 * size;
      raise(s, 0.7 * max(a - max(abs(dx), abs(dy)), 0.0), SILICON);
    }
    case 3u: {
      let r = 3.0 + 3.0 * size;
      raise(s, sqrt(max(r * r - d * d, 0.0)) - 0.3 * r, OXIDE);
    }
    case 4u: {
      var along = dx;
      var across = dy;
      if ((h & 0x100u) != 0u) {
        along = dy;
        across = dx;
      }
      let inside = min(7.0 - abs(along), 1.5 - abs(across));
      if (inside > -0.3) {
        let depth = -2.0 * edge(inside, 0.3);
        if (depth < 0.0) {
          (*s).h = min((*s).h, depth);
        }
      }
    }
    case 5u: {
      let r = 3.0 + 3.0 * size;
      raise(s, 0.8 * edge(0.5 - abs(d - r), 0.2), GOLD);
    }
    default: {
    }
  }
}

fn particle(s: ptr<function, Surface>, x: f32, y: f32) {
  let cell = 3.0;
  let fi = floor(x / cell);
  let fj = floor(y / cell);
  let h = hash(index_bits(fi), index_bits(fj), 0xa11u);
  if (unit(h, 0u) > 0.12) {
    return;
  }
  let cx = (fi + 0.25 + 0.5 * unit(h, 1u)) * cell;
  let cy = (fj + 0.25 + 0.5 * unit(h, 2u)) * cell;
  let r = 0.05 + 0.25 * unit(h, 3u);
  let dx = x - cx;
  let dy = y - cy;
  let d2 = dx * dx + dy * dy;
  if (d2 < r * r) {
    let top = max((*s).h, 0.0) + sqrt(r * r - d2);
    if (top > (*s).h) {
      *s = Surface(top, GOLD);
    }
  }
}

fn chip_surface(x: f32, y: f32) -> Surface {
  var s = Surface(0.006 * value_noise(x / 0.3, y / 0.3, 1u) + 0.002 * value_noise(x / 0.08, y / 0.08, 2u), SILICON);
  let ax = abs(x);
  let ay = abs(y);
  if ((ax < 60.0 && ay < 3.0) || (ay < 60.0 && ax < 3.0)) {
    raise(&s, 0.5, GOLD);
  }
  let pitch = 250.0;
  let gx = x - round_away(x / pitch) * pitch;
  let gy = y - round_away(y / pitch) * pitch;
  let ridge = min(abs(gx), abs(gy));
  if (ridge < 5.0 && sqrt(x * x + y * y) > 120.0) {
    raise(&s, edge(5.0 - ridge, 0.6), OXIDE);
  }
  lattice_feature(&s, x, y);
  particle(&s, x, y);
  return s;
}

fn chip_eval(x: f32, y: f32, z: f32) -> Sdf {
  let footprint = max(abs(x) - CHIP_HALF, abs(y) - CHIP_HALF);
  let body = max(footprint, PLATE_TOP - z);
  if (footprint > 0.0) {
    return Sdf(max(body, z), SILICON);
  }
  let s = chip_surface(x, y);
  let d = max(body, z - s.h);
  var m = SILICON;
  if (z > min(s.h, 0.0) - 0.005) {
    m = s.m;
  }
  return Sdf(d, m);
}

// ---- EM grid ----

fn bar_width(mesh: u32) -> f32 {
  if (mesh <= 100u) {
    return 50.0;
  }
  if (mesh <= 200u) {
    return 37.0;
  }
  if (mesh <= 300u) {
    return 31.0;
  }
  return 26.0;
}

fn bar_across(v: f32, pitch: f32, half_width: f32) -> f32 {
  return abs(v - round_away(v / pitch) * pitch) - half_width;
}

fn bar_distance(mesh: u32, x: f32, y: f32) -> f32 {
  let pitch = 25400.0 / f32(mesh);
  let half_width = bar_width(mesh) / 2.0;
  return min(min(bar_across(x, pitch, half_width), bar_across(y, pitch, half_width)), RIM_INNER - sqrt(x * x + y * y));
}

fn cell_at(fi: f32, fj: f32) -> Cell {
  let h = hash(index_bits(fi), index_bits(fj), 0xce11u);
  if (unit(h, 0u) > 0.35) {
    return Cell(false, vec3<f32>(0.0), vec3<f32>(1.0), 0u);
  }
  let rx = 2.2 + 0.8 * unit(h, 3u);
  let ry = rx * (0.8 + 0.2 * unit(h, 4u));
  let c = vec3<f32>((fi + 0.5) * CELL_LATTICE + (unit(h, 1u) - 0.5) * 6.0,
                    (fj + 0.5) * CELL_LATTICE + (unit(h, 2u) - 0.5) * 6.0, 2.0);
  return Cell(true, c, vec3<f32>(rx, ry, 2.0), h);
}

// The cell of the square holding (x, y) when it counts: it exists and stands clear of the bars.
fn counted_cell(mesh: u32, x: f32, y: f32) -> Cell {
  var c = cell_at(floor(x / CELL_LATTICE), floor(y / CELL_LATTICE));
  if (c.found && !(bar_distance(mesh, c.c.x, c.c.y) > 5.0)) {
    c.found = false;
  }
  return c;
}

fn ice_top(mesh: u32, x: f32, y: f32) -> f32 {
  let bar = bar_distance(mesh, x, y);
  let ripple = value_noise(x / 20.0, y / 20.0, 31u);
  var top = FILM + 0.15 + 0.08 * ripple + 4.0 * exp(-max(bar, 0.0) / 8.0);
  let c = counted_cell(mesh, x, y);
  if (c.found) {
    let ux = (x - c.c.x) / c.r.x;
    let uy = (y - c.c.y) / c.r.y;
    let u = ux * ux + uy * uy;
    if (u < 1.6) {
      let cell_top = c.c.z + c.r.z * sqrt(max(1.0 - u, 0.0)) + 0.3;
      top = smooth_max(top, cell_top - 0.6 * max(u - 1.0, 0.0), 0.5);
    }
  }
  return top;
}

fn cell_material(c: Cell, x: f32, y: f32, z: f32) -> u32 {
  if (!c.found) {
    return VOID;
  }
  let d = vec3<f32>(x, y, z) - c.c;
  let e = d / c.r;
  if (dot(e, e) > 1.0) {
    return VOID;
  }
  let h = c.h;
  let n = vec3<f32>(0.4 * c.r.x * (unit(h, 1u) - 0.5), 0.4 * c.r.y * (unit(h, 2u) - 0.5), 0.1);
  if (length(d - n) < 0.9) {
    return NUCLEUS;
  }
  for (var k = 0u; k < 2u; k++) {
    let l = vec3<f32>(1.2 * c.r.x * (unit(h, 10u + k) - 0.5), 1.2 * c.r.y * (unit(h, 20u + k) - 0.5), -0.5);
    if (length(d - l) < 0.3) {
      return LIPID;
    }
  }
  return CYTOPLASM;
}

fn tissue_ellipsoid(p: vec3<f32>) -> f32 {
  return (length((p - TISSUE_CENTRE) / TISSUE_RADII) - 1.0) * 70.0;
}

fn tissue_distance(p: vec3<f32>) -> f32 {
  let q = p - TISSUE_CENTRE;
  let a = q / 60.0;
  let b = 4.0 * q / 60.0;
  let c = q / 1.0;
  let d = q / 0.25;
  let bumps = 12.0 * value_noise3(a.x, a.y, a.z, 41u) + 2.5 * value_noise3(b.x, b.y, b.z, 42u) +
              0.15 * value_noise3(c.x, c.y, c.z, 43u) + 0.05 * value_noise3(d.x, d.y, d.z, 44u);
  return tissue_ellipsoid(p) + bumps;
}

fn tissue_material(p: vec3<f32>) -> u32 {
  let cell = 12.0;
  let f = floor(p / cell);
  let h = hash3(index_bits(f.x), index_bits(f.y), index_bits(f.z), 0x7155u);
  let c = (f + vec3<f32>(0.3 + 0.4 * unit(h, 1u), 0.3 + 0.4 * unit(h, 2u), 0.3 + 0.4 * unit(h, 3u))) * cell;
  let pc = p - c;
  if (length(pc) < 2.8) {
    return NUCLEUS;
  }
  if (unit(h, 4u) < 0.3 && length(pc - vec3<f32>(4.0, 0.0, 0.0)) < 0.8) {
    return LIPID;
  }
  return CYTOPLASM;
}

// One grid at grid-local (x, y, z), r its distance from the grid's centre.
fn grid_eval(g: GridConfig, x: f32, y: f32, z: f32, r: f32) -> Sdf {
  let clip = max(max(CLIP_INNER - r, r - CLIP_OUTER), max(-30.0 - z, z - CLIP_TOP));
  let bar = bar_distance(g.mesh, x, y);
  let bars = max(max(bar, z), max(-BAR_THICKNESS - z, r - GRID_RADIUS));
  var best = Sdf(min(clip, bars), COPPER);

  // Ice: from z = 0 to the ice surface, the slope turning the height difference into a distance.
  let ice_bound = max(-z, r - CLIP_INNER);
  let cells = g.load == LOAD_CELLS;
  var ice = 0.0;
  var have_ice = false;
  if (cells && ice_bound < best.d) {
    let step = 0.1;
    // The surface here and one step along x and along y.
    var tops = vec3<f32>(0.0);
    for (var k = 0u; k < 3u; k++) {
      tops[k] = ice_top(g.mesh, x + select(0.0, step, k == 1u), y + select(0.0, step, k == 2u));
    }
    let top = tops.x;
    let gx = (tops.y - top) / step;
    let gy = (tops.z - top) / step;
    let slope = sqrt(1.0 + gx * gx + gy * gy);
    ice = max(max((z - top) / slope, -z), r - CLIP_INNER);
    have_ice = true;
  }

  // Support film, with holes for a holey film.
  if (g.film != FILM_NONE) {
    var f = abs(z - 0.01) - 0.01;
    if (g.film == FILM_HOLEY) {
      let beaten_by_ice = have_ice && max(f, r - GRID_RADIUS) > ice;
      if (!beaten_by_ice) {
        let wx = x - round_away(x / HOLE_PITCH) * HOLE_PITCH;
        let wy = y - round_away(y / HOLE_PITCH) * HOLE_PITCH;
        f = max(f, HOLE_RADIUS - sqrt(wx * wx + wy * wy));
        f = max(f, r - GRID_RADIUS);
        if (f < best.d) {
          best = Sdf(f, CARBON);
        }
      }
    } else {
      f = max(f, r - GRID_RADIUS);
      if (f < best.d) {
        best = Sdf(f, CARBON);
      }
    }
  }

  if (cells && ice_bound < best.d) {
    if (ice < best.d) {
      let m = cell_material(counted_cell(g.mesh, x, y), x, y, z);
      best = Sdf(ice, select(m, ICE, m == VOID));
    }
  } else if (g.load == LOAD_TISSUE && tissue_ellipsoid(vec3<f32>(x, y, z)) - 15.0 < best.d) {
    let p = vec3<f32>(x, y, z);
    let t = tissue_distance(p);
    if (t < best.d) {
      best = Sdf(t, tissue_material(p));
    }
  }
  return best;
}

// ---- The bare specimen ----

fn specimen_eval(g1: GridConfig, g2: GridConfig, p: vec3<f32>) -> Sdf {
  let x = p.x;
  let y = p.y;
  let z = p.z;
  let r1 = length(p.xy - GRID1_POSITION);
  let r2 = length(p.xy - GRID2_POSITION);
  let pocket1 = max(r1 - CLIP_OUTER, POCKET_BOTTOM - z);
  let pocket2 = max(r2 - CLIP_OUTER, POCKET_BOTTOM - z);
  let plate = max(max(z - PLATE_TOP, -pocket1), max(-pocket2, length(p.xy) - PLATE_RADIUS));
  var best = Sdf(plate, ALUMINIUM);

  let qx = abs(x - PT_TARGET_POSITION.x) - PT_TARGET_HALF.x;
  let qy = abs(y - PT_TARGET_POSITION.y) - PT_TARGET_HALF.y;
  let pt = max(max(qx, qy), max(z, PLATE_TOP - z));
  if (pt < best.d) {
    best = Sdf(pt, PT_SPUTTER);
  }

  if (length(p.xy - CHIP_POSITION) - SLOT_BOUND < best.d) {
    let s = chip_eval(x - CHIP_POSITION.x, y - CHIP_POSITION.y, z);
    if (s.d < best.d) {
      best = s;
    }
  }
  // The two grid sites, one after another (one copy of the grid in the compiled program).
  for (var k = 0u; k < 2u; k++) {
    var g = g1;
    var centre = GRID1_POSITION;
    var r = r1;
    if (k == 1u) {
      g = g2;
      centre = GRID2_POSITION;
      r = r2;
    }
    if (r - SLOT_BOUND < best.d) {
      let s = grid_eval(g, x - centre.x, y - centre.y, z, r);
      if (s.d < best.d) {
        best = s;
      }
    }
  }
  return best;
}
