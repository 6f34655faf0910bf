// Mirrors the core's imaging module: the shading pass, the two probe-blur passes and the
// finishing pass with shot noise, detector levels and 8-bit packing.

struct CureField {
  centre: vec4<f32>,
  right: vec4<f32>,
  up: vec4<f32>,
}

struct Params {
  size: vec4<u32>,
  origin: vec4<f32>,
  u: vec4<f32>,
  v: vec4<f32>,
  dir: vec4<f32>,
  r0: vec4<f32>,
  r1: vec4<f32>,
  r2: vec4<f32>,
  toward: vec4<f32>,
  detector: vec4<f32>,
  blur: vec4<f32>,
  levels: vec4<f32>,
  specimen: vec4<u32>,
  counts: vec4<u32>,
  range: vec4<f32>,
  focus: vec4<f32>,
  needle_tip: vec4<f32>,
  needle_axis: vec4<f32>,
  adaptor: array<vec4<f32>, 4>,
  needle_cuts: array<Edit, 32>,
  bodies: array<Body, 4>,
  materials: array<vec4<f32>, 15>,
  cure: array<CureField, 16>,
}

@group(0) @binding(0) var<uniform> p_: Params;
@group(0) @binding(1) var<storage, read> edits: array<Edit>;
@group(0) @binding(3) var<storage, read_write> signal: array<f32>;
@group(0) @binding(4) var<storage, read_write> scratch: array<f32>;
@group(0) @binding(5) var<storage, read_write> packed: array<u32>;
@group(0) @binding(6) var<storage, read_write> defocus: array<f32>;

const SIGMA_CAP: f32 = 60.0;
const SIGMA_SKIP: f32 = 0.33;
const MAX_RADIUS: i32 = 180;

// How far flash precursor at p is cured, 0 to 1.
fn cured_at(p: vec3<f32>) -> f32 {
  var dose = 0.0;
  for (var i = 0u; i < min(p_.counts.y, 16u); i++) {
    let f = p_.cure[i];
    let d = p - f.centre.xyz;
    if (abs(dot(d, f.right.xyz)) <= f.right.w && abs(dot(d, f.up.xyz)) <= f.up.w) {
      dose = dose + f.centre.w;
    }
  }
  return 1.0 - exp(-dose / 2.0);
}

// Thin layers give less signal than a full electron range of solid.
fn interaction_fraction(p: vec3<f32>, d: vec3<f32>, range: f32) -> f32 {
  if (range <= 0.0) {
    return 1.0;
  }
  var solid = 0;
  for (var k = 0; k < 16; k++) {
    if (scene_eval(p + d * (range * (f32(k) + 0.5) / 16.0)).d < 0.0) {
      solid++;
    }
  }
  let t = f32(solid) / 16.0;
  return 0.35 + 0.65 * (1.0 - exp(-3.0 * t)) / (1.0 - exp(-3.0));
}

// Secondary electrons the needle keeps from the detector, with a glow right next to it.
fn needle_shadow(p: vec3<f32>, e: vec3<f32>) -> f32 {
  if (p_.needle_tip.w < 0.5) {
    return 1.0;
  }
  let here = needle_eval(p).d;
  if (here < 0.05) {
    return 1.0;
  }
  var blocked = 0.0;
  var t = 0.2;
  loop {
    let s = clamp(needle_eval(p + e * t).d / (0.12 * t), 0.0, 1.0);
    blocked = max(blocked, (1.0 - s * s * (3.0 - 2.0 * s)) * exp(-t / 25.0));
    t = 1.2 * t;
    if (!(t < 60.0)) {
      break;
    }
  }
  var glow = 1.0;
  if (here < 0.5) {
    glow = 1.0 + 0.6 * (1.0 - here / 0.5);
  }
  return (1.0 - 0.9 * blocked) * glow;
}

@compute @workgroup_size(16, 16)
fn shade_pass(@builtin(global_invocation_id) id: vec3<u32>) {
  let w = p_.size.x;
  let h = p_.size.y;
  if (id.x >= w || id.y >= h) {
    return;
  }
  let i = id.y * w + id.x;
  let pixel = p_.origin.w;
  let a = f32(id.x) + 0.5 - f32(w) / 2.0;
  let b = f32(h) / 2.0 - f32(id.y) - 0.5;
  let start = p_.origin.xyz + p_.u.xyz * a + p_.v.xyz * b;
  let dir = p_.dir.xyz;
  let hit = trace(start, dir, max(0.05 * pixel, 0.0005));
  if (!hit.hit) {
    signal[i] = 0.0;
    defocus[i] = p_.range.y;
    return;
  }
  defocus[i] = hit.t - p_.focus.w;
  let fraction = interaction_fraction(hit.p, dir, p_.range.x);

  var nl = scene_normal(hit.p, clamp(0.5 * pixel, 0.001, 0.005));
  if (nl.x == 0.0 && nl.y == 0.0 && nl.z == 0.0) {
    nl = -dir;
  }
  let n = vec3<f32>(dot(p_.r0.xyz, nl), dot(p_.r1.xyz, nl), dot(p_.r2.xyz, nl));
  let cos_i = dot(n, p_.toward.xyz);
  var topography = 0.15;
  if (cos_i > 0.0) {
    topography = pow(max(cos_i, 0.12), -0.8);
  }
  let shading = 1.0 + p_.detector.w * dot(n, p_.detector.xyz);

  var m = p_.materials[min(hit.m, 14u)];
  if (hit.m == PT_PRECURSOR) {
    m = mix(m, p_.materials[PT_GIS], cured_at(hit.p));
  }

  let det = p_.detector.xyz;
  let det_local = det.x * p_.r0.xyz + det.y * p_.r1.xyz + det.z * p_.r2.xyz;
  var shadow = 1.0;
  if (length(det_local) > 0.1) {
    shadow = needle_shadow(hit.p, normalize(det_local));
  }
  let open = openness(hit.p, nl, max(10.0 * pixel, 2.0));
  signal[i] = p_.toward.w * (m.x * topography * open * shadow + m.y) * shading * fraction;
}

fn probe_sigma(i: u32, h: f32) -> f32 {
  let d = (defocus[i] + h) * p_.focus.y / p_.origin.w;
  return min(sqrt(p_.focus.x * p_.focus.x + d * d), SIGMA_CAP);
}

fn radius_for(sigma: f32) -> i32 {
  if (!(sigma >= SIGMA_SKIP)) {
    return 0;
  }
  return min(i32(ceil(3.0 * sigma)), MAX_RADIUS);
}

// Bilinear sample with edge clamping, from `scratch` (from_scratch) or `signal`.
fn sample_at(x: f32, y: f32, from_scratch: bool) -> f32 {
  let w = p_.size.x;
  let h = p_.size.y;
  let cx = clamp(x, 0.0, f32(w - 1u));
  let cy = clamp(y, 0.0, f32(h - 1u));
  let fx0 = floor(cx);
  let fy0 = floor(cy);
  let x0 = u32(fx0);
  let y0 = u32(fy0);
  let x1 = min(x0 + 1u, w - 1u);
  let y1 = min(y0 + 1u, h - 1u);
  let fx = cx - fx0;
  let fy = cy - fy0;
  var v00 = 0.0;
  var v10 = 0.0;
  var v01 = 0.0;
  var v11 = 0.0;
  if (from_scratch) {
    v00 = scratch[y0 * w + x0];
    v10 = scratch[y0 * w + x1];
    v01 = scratch[y1 * w + x0];
    v11 = scratch[y1 * w + x1];
  } else {
    v00 = signal[y0 * w + x0];
    v10 = signal[y0 * w + x1];
    v01 = signal[y1 * w + x0];
    v11 = signal[y1 * w + x1];
  }
  return mix(mix(v00, v10, fx), mix(v01, v11, fx), fy);
}

fn directional(x: u32, y: u32, sigma: f32, dx: f32, dy: f32, from_scratch: bool) -> f32 {
  let radius = radius_for(sigma);
  let fx = f32(x);
  let fy = f32(y);
  if (radius == 0) {
    return sample_at(fx, fy, from_scratch);
  }
  let two_s2 = 2.0 * sigma * sigma;
  var sum = 0.0;
  var weights = 0.0;
  for (var k = -radius; k <= radius; k++) {
    let kk = f32(k);
    let wk = exp(-kk * kk / two_s2);
    sum = sum + wk * sample_at(fx + kk * dx, fy + kk * dy, from_scratch);
    weights = weights + wk;
  }
  return sum / weights;
}

@compute @workgroup_size(16, 16)
fn blur_a(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= p_.size.x || id.y >= p_.size.y) {
    return;
  }
  let i = id.y * p_.size.x + id.x;
  scratch[i] = directional(id.x, id.y, probe_sigma(i, p_.focus.z), p_.blur.z, p_.blur.w, false);
}

@compute @workgroup_size(16, 16)
fn blur_b(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x >= p_.size.x || id.y >= p_.size.y) {
    return;
  }
  let i = id.y * p_.size.x + id.x;
  signal[i] = directional(id.x, id.y, probe_sigma(i, -p_.focus.z), -p_.blur.w, p_.blur.z, true);
}

fn gaussian(i: u32) -> f32 {
  let a = mix32(i ^ mix32(p_.size.w));
  let b = mix32(a ^ 0x68e31da4u);
  let u1 = (f32(a >> 8u) + 0.5) / 16777216.0;
  let u2 = f32(b >> 8u) / 16777216.0;
  return sqrt(-2.0 * log(u1)) * cos(6.2831853 * u2);
}

// One invocation per word of four pixels, on a 2-D grid of 256-wide groups.
@compute @workgroup_size(256)
fn finish(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let word = id.y * groups.x * 256u + id.x;
  let n = p_.size.x * p_.size.y;
  if (word >= (n + 3u) / 4u) {
    return;
  }
  var word_bits = 0u;
  for (var j = 0u; j < 4u; j++) {
    let i = 4u * word + j;
    if (i >= n) {
      break;
    }
    let s = signal[i];
    var spread = p_.levels.z;
    if (p_.levels.w > 0.5) {
      spread = p_.levels.z * sqrt(max(s, 0.05));
    }
    let noisy = s + gaussian(i) * spread;
    let level = 255.0 * (p_.levels.x + p_.levels.y * 0.3 * (noisy - 1.0));
    word_bits = word_bits | (u32(clamp(level, 0.0, 255.0)) << (8u * j));
  }
  packed[word] = word_bits;
}
