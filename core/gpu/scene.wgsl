// Mirrors the core's scene module: the specimen with its ordered edits, the lifted-out pieces,
// the needle with its adaptor and cuts, and the ray queries (trace, normal, openness).

// One packed edit: the scene's edits, the pieces' own edits and the needle cuts alike.
struct Edit {
  centre: vec4<f32>,
  axis0: vec4<f32>,
  axis1: vec4<f32>,
  axis2: vec4<f32>,
  info: vec4<u32>,
}

struct Body {
  to_original: array<vec4<f32>, 3>,
  region: Edit,
}

struct Trace {
  hit: bool,
  t: f32,
  p: vec3<f32>,
  m: u32,
}

const KIND_REMOVE: u32 = 0u;
const KIND_ADD: u32 = 1u;
const KIND_COAT: u32 = 2u;
const KIND_PIECE: u32 = 3u;
const SHAPE_CYLINDER: u32 = 1u;
const NEEDLE_TIP_RADIUS: f32 = 0.25;
const NEEDLE_CONE_HALF_ANGLE: f32 = 0.21;
const NEEDLE_SHAFT_RADIUS: f32 = 20.0;
const SKIP_BELOW: f32 = 1.0;
const MAX_BODIES: u32 = 4u;

fn edit_distance(e: Edit, p: vec3<f32>) -> f32 {
  let d = p - e.centre.xyz;
  let q0 = dot(d, e.axis0.xyz);
  let q1 = dot(d, e.axis1.xyz);
  let q2 = abs(dot(d, e.axis2.xyz));
  if (e.info.y == SHAPE_CYLINDER) {
    let radial = sqrt(q0 * q0 + q1 * q1) - e.axis0.w;
    let axial = q2 - e.axis2.w;
    let ox = max(radial, 0.0);
    let oz = max(axial, 0.0);
    return sqrt(ox * ox + oz * oz) + min(max(radial, axial), 0.0);
  }
  let o = vec3<f32>(abs(q0) - e.axis0.w, abs(q1) - e.axis1.w, q2 - e.axis2.w);
  return length(max(o, vec3<f32>(0.0))) + min(max(max(o.x, o.y), o.z), 0.0);
}

// Applies edits in order: consecutive removals are cut together at the next addition or coat
// (or at the end), so a later addition fills earlier cavities.
struct Applier {
  s: Sdf,
  removed: f32,
}

fn apply_edit(a: ptr<function, Applier>, e: Edit, p: vec3<f32>) {
  let kind = e.info.x;
  if (kind == KIND_REMOVE) {
    (*a).removed = min((*a).removed, edit_distance(e, p));
  } else if (kind == KIND_ADD) {
    (*a).s.d = max((*a).s.d, -(*a).removed);
    (*a).removed = FAR;
    let d = edit_distance(e, p);
    if (d < (*a).s.d) {
      (*a).s = Sdf(d, e.info.z);
    }
  } else if (kind == KIND_COAT) {
    (*a).s.d = max((*a).s.d, -(*a).removed);
    (*a).removed = FAR;
    if ((*a).s.d > 0.0) {
      (*a).s.m = e.info.z;
    }
    (*a).s.d = (*a).s.d - e.centre.w;
  }
}

fn applied(a: Applier) -> Sdf {
  return Sdf(max(a.s.d, -a.removed), a.s.m);
}

fn grid_config(code_mesh: u32, code: u32) -> GridConfig {
  return GridConfig(code_mesh, code & 0xffu, code >> 8u);
}

fn bare_specimen(p: vec3<f32>) -> Sdf {
  return specimen_eval(grid_config(p_.specimen.x, p_.specimen.y), grid_config(p_.specimen.z, p_.specimen.w), p);
}

// The specimen at as-cut point q with the first `prefix` scene edits, pieces left out.
fn as_it_was(q: vec3<f32>, prefix: u32) -> Sdf {
  var a = Applier(bare_specimen(q), FAR);
  for (var i = 0u; i < prefix; i++) {
    apply_edit(&a, edits[i], q);
  }
  return applied(a);
}

// Piece k alone: as it was cut, clipped to its region, with its own edits.
fn body_eval(k: u32, p: vec3<f32>) -> Sdf {
  let b = p_.bodies[k];
  let p1 = vec4<f32>(p, 1.0);
  let q = vec3<f32>(dot(b.to_original[0], p1), dot(b.to_original[1], p1), dot(b.to_original[2], p1));
  let region = edit_distance(b.region, q);
  var s = as_it_was(q, b.region.info.w);
  s.d = max(s.d, region);
  var a = Applier(s, FAR);
  let first = p_.counts.x;
  let last = first + p_.counts.z;
  for (var i = first; i < last; i++) {
    let e = edits[i];
    if (e.info.w == k) {
      apply_edit(&a, e, q);
    }
  }
  s = applied(a);
  s.d = max(s.d, region);
  return s;
}

// The specimen with the scene's selected edits applied and the pieces joined.
fn specimen_here(p: vec3<f32>) -> Sdf {
  let bare = bare_specimen(p);
  let count = p_.counts.x;
  if (count == 0u) {
    return bare;
  }
  var a = Applier(bare, FAR);
  var pieces = false;
  for (var i = 0u; i < count; i++) {
    let e = edits[i];
    apply_edit(&a, e, p);
    pieces = pieces || e.info.x == KIND_PIECE;
  }
  var s = applied(a);
  if (!pieces) {
    return s;
  }
  for (var i = 0u; i < count; i++) {
    let e = edits[i];
    if (e.info.x != KIND_PIECE || e.info.z >= MAX_BODIES) {
      continue;
    }
    let k = e.info.z;
    var inner = body_eval(k, p);
    // Coats made after the piece first joined cover it.
    var first = 0u;
    loop {
      if (first >= count || (edits[first].info.x == KIND_PIECE && edits[first].info.z == k)) {
        break;
      }
      first++;
    }
    for (var j = first + 1u; j < count; j++) {
      let c = edits[j];
      if (c.info.x != KIND_COAT) {
        continue;
      }
      if (inner.d > 0.0) {
        inner.m = c.info.z;
      }
      inner.d = inner.d - c.centre.w;
    }
    if (inner.d < s.d) {
      s = inner;
    }
  }
  return s;
}

// ---- Needle ----

fn needle_distance(p: vec3<f32>) -> f32 {
  let v = p - p_.needle_tip.xyz;
  let axis = p_.needle_axis.xyz;
  let h = dot(v, axis);
  if (h < 0.0) {
    return length(v) - NEEDLE_TIP_RADIUS;
  }
  let radial = length(v - h * axis);
  let cone = (radial - NEEDLE_TIP_RADIUS - h * tan(NEEDLE_CONE_HALF_ANGLE)) * cos(NEEDLE_CONE_HALF_ANGLE);
  return max(cone, radial - NEEDLE_SHAFT_RADIUS);
}

fn adaptor_distance(p: vec3<f32>) -> f32 {
  if (p_.adaptor[0].w < 0.5) {
    return FAR;
  }
  let d = p - p_.adaptor[0].xyz;
  let q = vec3<f32>(abs(dot(d, p_.adaptor[1].xyz)) - p_.adaptor[1].w, abs(dot(d, p_.adaptor[2].xyz)) - p_.adaptor[2].w,
                    abs(dot(d, p_.adaptor[3].xyz)) - p_.adaptor[3].w);
  return length(max(q, vec3<f32>(0.0))) + min(max(max(q.x, q.y), q.z), 0.0);
}

// Needle and adaptor minus their cuts.
fn needle_eval(p: vec3<f32>) -> Sdf {
  if (p_.needle_tip.w < 0.5) {
    return Sdf(FAR, TUNGSTEN);
  }
  let shape = needle_distance(p);
  let adaptor = adaptor_distance(p);
  var cut = FAR;
  for (var i = 0u; i < p_.counts.w; i++) {
    cut = min(cut, edit_distance(p_.needle_cuts[i], p));
  }
  return Sdf(max(min(shape, adaptor), -cut), select(TUNGSTEN, COPPER, adaptor < shape));
}

// The whole scene: the specimen, and the needle where it is strictly nearer.
fn scene_eval(p: vec3<f32>) -> Sdf {
  var s = specimen_here(p);
  if (p_.needle_tip.w > 0.5) {
    let n = needle_eval(p);
    if (n.d < s.d) {
      s = n;
    }
  }
  return s;
}

// ---- Ray queries ----

// How far a ray at p may jump along dir through an empty milled box.
fn cavity_run(p: vec3<f32>, dir: vec3<f32>) -> f32 {
  var run = 0.0;
  let count = p_.counts.x;
  for (var i = 0u; i < count; i++) {
    let e = edits[i];
    let margin = e.centre.w;
    if (e.info.x != KIND_REMOVE || e.info.y == SHAPE_CYLINDER || !(margin >= 0.0)) {
      continue;
    }
    let d = p - e.centre.xyz;
    let q = vec3<f32>(dot(d, e.axis0.xyz), dot(d, e.axis1.xyz), dot(d, e.axis2.xyz));
    let h = vec3<f32>(e.axis0.w, e.axis1.w, e.axis2.w);
    if (abs(q.x) >= h.x || abs(q.y) >= h.y || abs(q.z) >= h.z) {
      continue;
    }
    let dk = vec3<f32>(dot(dir, e.axis0.xyz), dot(dir, e.axis1.xyz), dot(dir, e.axis2.xyz));
    var exit_t = FAR;
    for (var k = 0; k < 3; k++) {
      if (abs(dk[k]) > 1e-9) {
        exit_t = min(exit_t, (sign(dk[k]) * h[k] - q[k]) / dk[k]);
      }
    }
    run = max(run, exit_t - margin);
  }
  if (run <= 0.0) {
    return 0.0;
  }
  // Never past a lifted piece (its region carries the coats' total) or the uncut needle.
  for (var i = 0u; i < count; i++) {
    let e = edits[i];
    if (e.info.x != KIND_PIECE || e.info.z >= MAX_BODIES) {
      continue;
    }
    let b = p_.bodies[e.info.z];
    let p1 = vec4<f32>(p, 1.0);
    let q = vec3<f32>(dot(b.to_original[0], p1), dot(b.to_original[1], p1), dot(b.to_original[2], p1));
    run = min(run, edit_distance(b.region, q) - b.region.centre.w);
  }
  if (p_.needle_tip.w > 0.5) {
    run = min(run, min(needle_distance(p), adaptor_distance(p)));
  }
  return max(run, 0.0);
}

// First surface along a ray through the slab from Z_MIN to the top; short steps jump through
// empty milled boxes. The march, the bisection onto the surface and the look past a seam share
// one evaluation of the scene (one copy of it in the compiled program).
fn trace(origin: vec3<f32>, dir: vec3<f32>, epsilon: f32) -> Trace {
  let miss = Trace(false, 0.0, vec3<f32>(0.0), 0u);
  if (!(abs(dir.z) >= 1e-9)) {
    return miss;
  }
  var top = Z_MAX;
  if (p_.needle_tip.w > 0.5) {
    top = NEEDLE_Z_MAX;
  }
  let ta = (top - origin.z) / dir.z;
  let tb = (Z_MIN - origin.z) / dir.z;
  var t = min(ta, tb);
  let end = max(ta, tb);
  var have_last = false;
  var last = miss;
  var last_d = 0.0;
  var outside_t = 0.0;

  // 0: marching; 1: bisecting between lo (outside) and hi (inside); 2: looking past a seam.
  var mode = 0u;
  var iteration = 0;
  var k = 0;
  var lo = 0.0;
  var hi = 0.0;
  var mid = 0.0;
  var at_hi = 0u;
  var seam = Trace(true, 0.0, vec3<f32>(0.0), 0u);
  loop {
    var q = origin + t * dir;
    if (mode == 0u) {
      if (iteration >= 600) {
        break;
      }
    } else if (mode == 1u) {
      if (k >= 24) {
        return Trace(true, hi, origin + hi * dir, at_hi);
      }
      mid = (lo + hi) / 2.0;
      q = origin + mid * dir;
    } else {
      q = seam.p + (2.0 * epsilon) * dir;
    }
    let s = scene_eval(q);

    if (mode == 1u) {
      if (s.d > 0.0) {
        lo = mid;
      } else {
        hi = mid;
        at_hi = s.m;
      }
      k++;
      continue;
    }
    if (mode == 2u) {
      // Free space just beyond: a seam between two touching cuts, which the ray steps through.
      if (s.d > 0.5 * epsilon) {
        t = t + 2.0 * epsilon;
        mode = 0u;
        iteration++;
        continue;
      }
      return seam;
    }

    // Stepped into solid past a known outside point: bisect for the surface.
    if (s.d < -epsilon && have_last) {
      lo = outside_t;
      hi = t;
      at_hi = s.m;
      k = 0;
      mode = 1u;
      continue;
    }
    if (s.d < epsilon) {
      seam = Trace(true, t, q, s.m);
      mode = 2u;
      continue;
    }
    last = Trace(true, t, q, s.m);
    last_d = s.d;
    outside_t = t;
    have_last = true;
    let step = max(0.6 * s.d, 0.5 * epsilon);
    if (step < SKIP_BELOW) {
      t = t + max(step, cavity_run(q, dir) - epsilon);
    } else {
      t = t + step;
    }
    iteration++;
    if (t > end) {
      return miss;
    }
  }
  if (have_last && last_d < 50.0 * epsilon) {
    return last;
  }
  return miss;
}

// How far a ray travels before it comes within 0.005·reach of the scene.
fn free_path(start: vec3<f32>, dir: vec3<f32>, reach: f32) -> f32 {
  var t = 0.0;
  for (var i = 0; i < 48; i++) {
    let d = scene_eval(start + t * dir).d;
    if (d < 0.005 * reach) {
      return t;
    }
    t = t + 0.8 * d;
    if (t >= reach) {
      return reach;
    }
  }
  return reach;
}

// How open a surface point is, in [0.15, 1]: the free path along the normal and four rays 45°
// off it (one after another, so the program holds one copy of the path).
fn openness(p: vec3<f32>, n: vec3<f32>, reach: f32) -> f32 {
  var side = vec3<f32>(0.0, 1.0, 0.0);
  if (abs(n.x) < 0.9) {
    side = vec3<f32>(1.0, 0.0, 0.0);
  }
  let t1 = normalize(cross(n, side));
  let t2 = cross(n, t1);
  let start = p + (0.02 * reach) * n;
  var free = 0.0;
  for (var k = 0u; k < 5u; k++) {
    var d = n;
    if (k == 1u) {
      d = normalize(n + t1);
    } else if (k == 2u) {
      d = normalize(n - t1);
    } else if (k == 3u) {
      d = normalize(n + t2);
    } else if (k == 4u) {
      d = normalize(n - t2);
    }
    free = free + free_path(start, d, reach);
  }
  return clamp(free / (5.0 * reach), 0.15, 1.0);
}

// Unit normal by central differences; zero where the gradient is unusable.
fn scene_normal(p: vec3<f32>, h: f32) -> vec3<f32> {
  var n = vec3<f32>(0.0);
  for (var k = 0u; k < 6u; k++) {
    let axis = k / 2u;
    var off = vec3<f32>(0.0);
    var sgn = 1.0;
    if ((k & 1u) == 1u) {
      sgn = -1.0;
    }
    off[axis] = sgn * h;
    n[axis] = n[axis] + sgn * scene_eval(p + off).d;
  }
  let len = length(n);
  if (!(len > 0.0) || len > 1e30) {
    return vec3<f32>(0.0);
  }
  return n / len;
}
