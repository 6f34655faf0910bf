// The specimen holder in the chamber view, built from chamber_layout's holder (metres) in
// millimetres: the plate, the test chip with its line pattern, the platinum target and the two
// grids with their bars, clamping rings and tissue. Each pickable part carries its name and its
// centre (m, holder coordinates) in userData.

import * as THREE from 'three';
import { CHIP_TEXTURE, GRID_TEXTURE_SIZE, chipPattern, gridBars, mm } from './chambergeom.js';
import { t } from '../locale.js';

function canvasTexture(size, draw, anisotropy) {
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  draw(canvas.getContext('2d'), size);
  const texture = new THREE.CanvasTexture(canvas);
  texture.colorSpace = THREE.SRGBColorSpace;
  texture.anisotropy = anisotropy;
  return texture;
}

function drawChip(ctx, size) {
  const { positions, lineWidth, crossArm, crossWidth } = chipPattern();
  ctx.fillStyle = CHIP_TEXTURE.fill;
  ctx.fillRect(0, 0, size, size);
  ctx.fillStyle = CHIP_TEXTURE.line;
  for (const p of positions) {
    ctx.fillRect(p - lineWidth / 2, 0, lineWidth, size);
    ctx.fillRect(0, p - lineWidth / 2, size, lineWidth);
  }
  const c = size / 2;
  ctx.fillStyle = CHIP_TEXTURE.cross;
  ctx.fillRect(c - crossArm, c - crossWidth / 2, 2 * crossArm, crossWidth);
  ctx.fillRect(c - crossWidth / 2, c - crossArm, crossWidth, 2 * crossArm);
}

function drawGrid(grid) {
  return (ctx, size) => {
    const bars = gridBars(grid, size);
    if (bars.film) {
      ctx.fillStyle = 'rgba(60, 64, 70, 0.55)';
      ctx.fillRect(0, 0, size, size);
    }
    ctx.fillStyle = '#c08a4a';
    if (bars.pitch >= 1) {
      for (let p = bars.start; p < size; p += bars.pitch) {
        ctx.fillRect(p - bars.width / 2, 0, bars.width, size);
        ctx.fillRect(0, p - bars.width / 2, size, bars.width);
      }
    }
    ctx.strokeStyle = '#c08a4a';
    ctx.lineWidth = bars.rimWidth;
    ctx.beginPath();
    ctx.arc(size / 2, size / 2, size / 2 - bars.rimWidth / 2, 0, 2 * Math.PI);
    ctx.stroke();
  };
}

const standard = (options) => new THREE.MeshStandardMaterial(options);

function named(object, name, centre) {
  object.userData.pickName = name;
  object.userData.centre = centre;
  return object;
}

function plate(h) {
  const height = mm(h.plate_top - h.pocket_bottom) + 0.6;
  const mesh = new THREE.Mesh(
    new THREE.CylinderGeometry(mm(h.plate_radius), mm(h.plate_radius), height, 96),
    standard({ color: 0x9aa7b5 }));
  mesh.rotation.x = Math.PI / 2;
  mesh.position.z = mm(h.plate_top) - height / 2;
  return mesh;
}

// A block standing on the pocket floor up to z = 0: the chip and the platinum target.
function block([hx, hy], h, centre, material) {
  const mesh = new THREE.Mesh(new THREE.BoxGeometry(2 * mm(hx), 2 * mm(hy), -mm(h.plate_top)), material);
  mesh.position.set(mm(centre[0]), mm(centre[1]), mm(h.plate_top) / 2);
  return mesh;
}

function chip(h, anisotropy) {
  const side = standard({ color: 0x4a5563 });
  const top = standard({ map: canvasTexture(CHIP_TEXTURE.size, drawChip, anisotropy) });
  // Box faces: +x, -x, +y, -y, +z (the top), -z.
  const materials = [side, side.clone(), side.clone(), side.clone(), top, side.clone()];
  return named(block([h.chip_half, h.chip_half], h, h.chip_centre, materials), t('page.chamberholder.test_chip'), h.chip_centre);
}

function target(h) {
  const mesh = block(h.pt_target_half, h, h.pt_target_centre, standard({ color: 0xc9ccd4 }));
  return named(mesh, t('page.chamberholder.pt_target'), h.pt_target_centre);
}

function tissue([[cx, cy, cz], [rx, ry, rz]]) {
  const mesh = new THREE.Mesh(
    new THREE.SphereGeometry(1, 32, 16), standard({ color: 0xc98a8a, roughness: 0.8 }));
  mesh.position.set(mm(cx), mm(cy), mm(cz));
  mesh.scale.set(mm(rx), mm(ry), mm(rz));
  mesh.userData.tissue = true;
  return mesh;
}

function grid(g, index, h, anisotropy) {
  const group = named(new THREE.Group(), `Grid ${index + 1}`, g.centre);
  group.position.set(mm(g.centre[0]), mm(g.centre[1]), 0);
  const backing = new THREE.Mesh(
    new THREE.CircleGeometry(mm(g.clip_outer), 64), standard({ color: 0x1a222c }));
  backing.position.z = mm(h.plate_top) + 0.01;
  const mesh = new THREE.Mesh(
    new THREE.CircleGeometry(mm(g.radius), 64),
    standard({ map: canvasTexture(GRID_TEXTURE_SIZE, drawGrid(g), anisotropy), side: THREE.DoubleSide,
      transparent: true }));
  const ring = new THREE.Mesh(
    new THREE.RingGeometry(mm(g.clip_inner), mm(g.clip_outer), 64),
    standard({ color: 0xb0b6c0, metalness: 0.7, side: THREE.DoubleSide }));
  ring.position.z = mm(g.clip_top);
  group.userData.highlight = ring;
  group.add(backing, mesh, ring);
  if (Array.isArray(g.tissue)) group.add(tissue(g.tissue));
  return group;
}

// The whole holder; textures are made here only, so only when the samples change.
export function buildHolder(h, anisotropy = 1) {
  const group = new THREE.Group();
  group.add(plate(h), chip(h, Math.min(8, anisotropy)), target(h));
  (h.grids ?? []).forEach((g, i) => group.add(grid(g, i, h, Math.min(8, anisotropy))));
  return group;
}

// Frees the GPU side of everything below `root`.
export function disposeTree(root) {
  root.traverse((o) => {
    o.geometry?.dispose();
    const materials = Array.isArray(o.material) ? o.material : [o.material];
    for (const material of materials) {
      material?.map?.dispose();
      material?.dispose();
    }
  });
}
