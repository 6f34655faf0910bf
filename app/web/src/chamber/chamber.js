// The 3-D chamber view: columns with their beams and field footprints, the stage with the
// holder from chamber_layout, the gas nozzle, the needle and the cryo shield, following the
// newest state. It draws only when something changed (a state, the orbit, a size), never in a
// loop. Clicking picks a place on the holder; a double click drives the stage there.

import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import {
  FALLBACK_GAS_AXIS, FALLBACK_GAS_TIP_MM, FALLBACK_NEEDLE_AXIS, FIB_COLOUR, PICK_HIGHLIGHT, SEM_COLOUR,
  anyGasInserted, columnAxis, footprintCorners, machineTitle, mm, nozzleDistance, shellColour, sceneKey,
  shieldColour, stableJson, stageMoveTo, vec,
} from './chambergeom.js';
import { buildHolder, disposeTree } from './chamberholder.js';
import { t } from '../locale.js';
import { setPressed } from '../pressed.js';

const OVERVIEW = { camera: [95, -110, 70], target: [0, 0, -4] };
const FOLLOW_OFFSET = new THREE.Vector3(4, -6, 4);
const CLICK_SLOP = 4;

export const WEBGL_NOTICE = t('page.chamber.webgl_is_not_available');

const v3 = ([x, y, z]) => new THREE.Vector3(x, y, z);
const along = (mesh, axis) => mesh.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), v3(axis));

function makeRenderer(view) {
  const renderer = new THREE.WebGLRenderer({ antialias: true });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.setClearColor(0x070d14);
  renderer.domElement.classList.add('chamber-canvas');
  view.prepend(renderer.domElement);
  return renderer;
}

function addLights(scene) {
  const sky = new THREE.HemisphereLight(0xcfe3ff, 0x1a2230, 1.6);
  sky.position.set(0, 0, 1); // the sky is above: z is up
  scene.add(sky);
  const sun = new THREE.DirectionalLight(0xffffff, 1.6);
  sun.position.set(40, -30, 80);
  scene.add(sun);
}

function makeShell() {
  const geometry = new THREE.CylinderGeometry(55, 55, 80, 48, 1, true);
  const material = new THREE.MeshBasicMaterial({
    color: shellColour('pumped'), wireframe: true, transparent: true, opacity: 0.12,
  });
  const shell = new THREE.Mesh(geometry, material);
  shell.rotation.x = Math.PI / 2;
  shell.position.z = 5;
  return shell;
}

function makeFixedParts(scene) {
  const marker = new THREE.Mesh(
    new THREE.SphereGeometry(0.08, 16, 12), new THREE.MeshBasicMaterial({ color: 0xffffff }));
  const nozzle = new THREE.Mesh(
    new THREE.CylinderGeometry(0.15, 0.15, 30, 16),
    new THREE.MeshStandardMaterial({ color: 0xb4e06b, metalness: 0.6, roughness: 0.3 }));
  const needle = new THREE.Mesh(
    new THREE.CylinderGeometry(0.12, 0.02, 25, 16),
    new THREE.MeshStandardMaterial({ color: 0xd0d6de, metalness: 0.8, roughness: 0.25 }));
  const shield = new THREE.Mesh(
    new THREE.RingGeometry(2, 9, 48),
    new THREE.MeshStandardMaterial({
      side: THREE.DoubleSide, transparent: true, opacity: 0.45, metalness: 0.6, roughness: 0.3,
    }));
  shield.position.z = 2.2;
  const shell = makeShell();
  scene.add(marker, nozzle, needle, shield, shell);
  return { nozzle, needle, shield, shell };
}

function disc(radius, height, top, colour) {
  const geometry = new THREE.CylinderGeometry(radius, radius, height, 64);
  const mesh = new THREE.Mesh(geometry, new THREE.MeshStandardMaterial({ color: colour }));
  mesh.rotation.x = Math.PI / 2;
  mesh.position.z = top - height / 2;
  return mesh;
}

// tilt > position > rotation > pretilt > holder, as the stage carries the specimen.
function makeStage(scene) {
  const tilt = new THREE.Group();
  const position = new THREE.Group();
  const rotation = new THREE.Group();
  const pretilt = new THREE.Group();
  const holder = new THREE.Group();
  scene.add(tilt);
  tilt.add(position);
  position.add(rotation, disc(32, 6, -6.5, 0x3b4756));
  const mark = new THREE.Mesh(
    new THREE.BoxGeometry(3, 1.2, 0.3), new THREE.MeshStandardMaterial({ color: SEM_COLOUR }));
  mark.position.set(14, 0, -4.25);
  rotation.add(pretilt, disc(16, 2, -4.4, 0x56657a), mark);
  pretilt.add(holder);
  return { tilt, position, rotation, pretilt, holder };
}

// One column: its cone, beam line and footprint outline.
function makeColumn(beam, machine) {
  const angle = machine.column_angle;
  const wd = mm(beam === 'electron' ? machine.sem_wd : machine.fib_wd);
  const colour = beam === 'electron' ? SEM_COLOUR : FIB_COLOUR;
  const axis = columnAxis(beam, angle);
  const back = axis.map((c) => -c);
  const group = new THREE.Group();
  const cone = new THREE.Mesh(
    new THREE.CylinderGeometry(7, 2.2, 26, 32),
    new THREE.MeshStandardMaterial({ color: colour, transparent: true, opacity: 0.35, roughness: 0.6 }));
  along(cone, back);
  cone.position.copy(v3(back).multiplyScalar(wd + 13));
  const line = new THREE.Line(
    new THREE.BufferGeometry().setFromPoints([v3(back).multiplyScalar(wd), new THREE.Vector3()]),
    new THREE.LineBasicMaterial({ color: colour }));
  const footprint = new THREE.LineLoop(
    new THREE.BufferGeometry().setFromPoints(footprintCorners(beam, 0, 1, angle).map(v3)),
    new THREE.LineBasicMaterial({ color: colour, depthTest: false, transparent: true }));
  footprint.renderOrder = 10;
  group.add(cone, line, footprint);
  return { group, footprint, beam, angle };
}

function setFootprint(column, fieldWidth, aspect) {
  const points = footprintCorners(column.beam, fieldWidth, aspect, column.angle).map(v3);
  column.footprint.geometry.setFromPoints(points);
  column.footprint.geometry.computeBoundingSphere();
}

function makeOverlays(view) {
  const label = document.createElement('span');
  label.className = 'chamber-label';
  label.dataset.chamberLabel = '';
  label.textContent = t('page.chamber.machine');
  const tag = document.createElement('span');
  tag.className = 'pick-tag';
  tag.dataset.pickTag = '';
  tag.hidden = true;
  view.append(label, tag);
  return { label, tag };
}

// Shows why the chamber cannot be drawn; everything else on the page carries on.
function showNotice(view, error) {
  console.error('chamber view unavailable:', error);
  const notice = document.createElement('div');
  notice.className = 'chamber-notice';
  notice.dataset.chamberNotice = '';
  notice.textContent = WEBGL_NOTICE;
  view.prepend(notice);
}

function wireCameraButtons(view, choose) {
  const buttons = [...view.querySelectorAll('[data-camera]')];
  for (const button of buttons) {
    button.addEventListener('click', () => {
      for (const other of buttons) setPressed(other, other === button);
      choose(button.dataset.camera);
    });
  }
}

// Builds the view in `view` (the chamber pane's section). Answers its handle, or null when
// WebGL cannot be had (a notice then stands in the pane).
export function startChamberView(view, { store, api, fresh = async () => store.get() }) {
  let renderer;
  try {
    renderer = makeRenderer(view);
  } catch (error) {
    wireCameraButtons(view, () => {});
    showNotice(view, error);
    return null;
  }
  return new ChamberView(view, renderer, { store, api, fresh });
}

class ChamberView {
  constructor(view, renderer, { store, api, fresh }) {
    this.view = view;
    this.renderer = renderer;
    this.store = store;
    this.api = api;
    this.fresh = fresh;
    this.renders = 0;
    this.layoutRequest = 0;
    this.layout = null;
    this.machineKey = null;
    this.samplesKey = null;
    this.columns = [];
    this.pick = null;
    this.follow = false;
    this.followPoint = null;
    this.renderQueued = false;
    this.sceneKey = null;
    this.build();
    this.wire();
    store.subscribe((state) => this.onState(state));
    this.resize();
  }

  build() {
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(40, 1, 0.01, 2000);
    this.camera.up.set(0, 0, 1);
    this.camera.position.set(...OVERVIEW.camera);
    addLights(this.scene);
    this.parts = makeFixedParts(this.scene);
    this.stage = makeStage(this.scene);
    this.overlays = makeOverlays(this.view);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.set(...OVERVIEW.target);
    this.controls.update();
    this.raycaster = new THREE.Raycaster();
  }

  wire() {
    this.controls.addEventListener('change', () => this.requestRender());
    const observer = new ResizeObserver(() => this.resize());
    for (const id of ['chamber', 'sem', 'fib']) {
      const el = document.getElementById(id);
      if (el) observer.observe(el);
    }
    wireCameraButtons(this.view, (mode) => this.setCamera(mode));
    this.wirePicking(this.renderer.domElement);
  }

  // ---- Drawing ----

  // Draws once on the next animation frame, however many changes came before it.
  requestRender() {
    if (this.renderQueued) return;
    this.renderQueued = true;
    requestAnimationFrame(() => {
      this.renderQueued = false;
      this.renderer.render(this.scene, this.camera);
      this.renders += 1;
    });
  }

  resize() {
    const width = this.view.clientWidth;
    const height = this.view.clientHeight;
    if (width > 0 && height > 0) {
      this.renderer.setSize(width, height);
      this.camera.aspect = width / height;
      this.camera.updateProjectionMatrix();
    }
    this.updateFootprints(this.store.get());
    this.requestRender();
  }

  // ---- State ----

  onState(state) {
    const key = sceneKey(state);
    if (!state || key === this.sceneKey) return;
    this.sceneKey = key;
    this.updateMachine(state.machine);
    this.updateStage(state);
    this.updateParts(state);
    this.updateFollow();
    this.controls.update();
    this.requestRender();
  }

  updateMachine(machine) {
    const key = stableJson(machine);
    if (!machine || key === this.machineKey) return;
    this.machineKey = key;
    for (const column of this.columns) {
      this.scene.remove(column.group);
      disposeTree(column.group);
    }
    this.columns = ['electron', 'ion'].map((beam) => makeColumn(beam, machine));
    for (const column of this.columns) this.scene.add(column.group);
    this.overlays.label.title = machineTitle(machine);
  }

  updateStage(state) {
    const pose = state.specimen ?? {};
    this.stage.tilt.rotation.x = pose.tilt ?? 0;
    this.stage.position.position.set(mm(pose.x), mm(pose.y), mm(pose.z));
    this.stage.rotation.rotation.z = pose.rotation ?? 0;
    this.stage.pretilt.rotation.x = pose.pretilt ?? 0;
    const key = stableJson(state.samples);
    if (key !== this.samplesKey) {
      this.samplesKey = key;
      this.fetchLayout();
    }
  }

  async fetchLayout() {
    const request = ++this.layoutRequest;
    let layout;
    try {
      layout = await this.api.chamberLayout();
    } catch (error) {
      console.error('chamber_layout failed:', error);
      return;
    }
    if (request !== this.layoutRequest) return;
    this.layout = layout;
    this.setPick(null);
    disposeTree(this.stage.holder);
    this.stage.holder.clear();
    this.stage.holder.add(buildHolder(layout.holder, this.renderer.capabilities.getMaxAnisotropy()));
    const state = this.store.get();
    if (state) this.updateParts(state);
    this.requestRender();
  }

  updateParts(state) {
    const systems = state.systems ?? {};
    const { shield, shell } = this.parts;
    shield.visible = systems.shield_in === true;
    shield.material.color.setRGB(...shieldColour(systems.shield_temperature), THREE.SRGBColorSpace);
    shell.material.color.setHex(shellColour(systems.vacuum));
    this.updateFootprints(state);
    this.updateNozzle(state);
    this.updateNeedle(state);
  }

  updateFootprints(state) {
    for (const column of this.columns) {
      const view = document.getElementById(column.beam === 'electron' ? 'sem' : 'fib');
      const aspect = view && view.clientHeight > 0 ? view.clientWidth / view.clientHeight : 1;
      setFootprint(column, state?.[column.beam]?.horizontal_field_width, aspect);
    }
  }

  updateNozzle(state) {
    const axis = vec(this.layout?.gis_axis) ?? FALLBACK_GAS_AXIS;
    const tip = vec(this.layout?.gis_tip);
    const tipMm = tip ? mm(Math.hypot(...tip)) : FALLBACK_GAS_TIP_MM;
    const inserted = anyGasInserted(state.gis);
    const { nozzle } = this.parts;
    along(nozzle, axis);
    nozzle.position.copy(v3(axis).multiplyScalar(nozzleDistance(tipMm, inserted)));
  }

  updateNeedle(state) {
    const axis = vec(this.layout?.needle_axis) ?? FALLBACK_NEEDLE_AXIS;
    const tip = state.manipulator?.tip;
    const { needle } = this.parts;
    if (!Array.isArray(tip)) return;
    along(needle, axis);
    needle.position.copy(v3(tip.map(mm)).addScaledVector(v3(axis), 12.5));
  }

  // ---- Cameras ----

  specimenPoint() {
    this.stage.pretilt.updateWorldMatrix(true, false);
    return new THREE.Vector3().setFromMatrixPosition(this.stage.pretilt.matrixWorld);
  }

  setCamera(mode) {
    this.follow = mode === 'sample';
    if (this.follow) {
      const point = this.specimenPoint();
      this.controls.target.copy(point);
      this.camera.position.copy(point).add(FOLLOW_OFFSET);
      this.followPoint = point;
    } else {
      this.controls.target.set(...OVERVIEW.target);
      this.camera.position.set(...OVERVIEW.camera);
    }
    this.controls.update();
    this.requestRender();
  }

  // Moves camera and target with the specimen, keeping the trainee's orbit.
  updateFollow() {
    if (!this.follow) return;
    const point = this.specimenPoint();
    const shift = point.clone().sub(this.followPoint ?? point);
    this.camera.position.add(shift);
    this.controls.target.add(shift);
    this.followPoint = point;
  }

  // ---- Picking ----

  wirePicking(canvas) {
    let down = null;
    canvas.addEventListener('pointerdown', (e) => {
      down = { x: e.clientX, y: e.clientY };
    });
    canvas.addEventListener('pointerup', (e) => {
      const click = down && Math.hypot(e.clientX - down.x, e.clientY - down.y) <= CLICK_SLOP;
      if (click) this.setPick(this.pickAt(e));
      down = null;
    });
    canvas.addEventListener('dblclick', (e) => {
      const pick = this.pickAt(e);
      if (pick) this.moveTo(pick);
    });
  }

  // The holder part under the pointer (the object carrying a pick name), or null.
  pickAt(event) {
    const box = this.renderer.domElement.getBoundingClientRect();
    const pointer = new THREE.Vector2(
      ((event.clientX - box.left) / box.width) * 2 - 1,
      -((event.clientY - box.top) / box.height) * 2 + 1);
    this.raycaster.setFromCamera(pointer, this.camera);
    for (const hit of this.raycaster.intersectObject(this.stage.holder, true)) {
      const named = pickAncestor(hit.object, this.stage.holder);
      if (named) return named;
    }
    return null;
  }

  setPick(pick) {
    if (this.pick) highlight(this.pick, 0x000000);
    this.pick = pick;
    const { tag } = this.overlays;
    if (pick) {
      highlight(pick, PICK_HIGHLIGHT);
      tag.textContent = t('page.chamber.selected_double_click_to', { pick_name: pick.userData.pickName });
    }
    tag.hidden = !pick;
    this.requestRender();
  }

  async moveTo(pick) {
    this.setPick(pick);
    const { tag } = this.overlays;
    tag.textContent = t('page.chamber.moving_to', { pick_name: pick.userData.pickName });
    try {
      // The target depends on the holder's rotation and pretilt: taken from a fresh state.
      const pose = (await this.fresh())?.specimen ?? {};
      const { x, y } = stageMoveTo(pick.userData.centre, pose);
      this.store.set(await this.api.operate({ op: 'move_stage', x, y }));
    } catch (error) {
      tag.textContent = String(error);
    }
  }

  // For the page's own diagnostics and tests: where a holder part's centre is on screen.
  screenPointOf(name) {
    let found = null;
    this.stage.holder.traverse((o) => {
      if (o.userData.pickName === name) found = o;
    });
    if (!found) return null;
    const [cx, cy] = found.userData.centre;
    this.stage.pretilt.updateWorldMatrix(true, false);
    const world = this.stage.pretilt.localToWorld(new THREE.Vector3(mm(cx), mm(cy), 0));
    const p = world.project(this.camera);
    const box = this.renderer.domElement.getBoundingClientRect();
    return { x: box.left + ((p.x + 1) / 2) * box.width, y: box.top + ((1 - p.y) / 2) * box.height };
  }

  facts() {
    const names = [];
    const tissues = [];
    this.stage.holder.traverse((o) => {
      if (o.userData.pickName) names.push(o.userData.pickName);
      if (o.userData.tissue) tissues.push(o.scale.toArray());
    });
    return {
      renders: this.renders,
      picks: names,
      tissues,
      pick: this.pick?.userData.pickName ?? null,
      columns: this.columns.length,
      label: this.overlays.label.title,
      follow: this.follow,
      camera: this.camera.position.toArray(),
      target: this.controls.target.toArray(),
      specimen: this.specimenPoint().toArray(),
    };
  }
}

function pickAncestor(object, root) {
  for (let o = object; o && o !== root; o = o.parent) {
    if (o.userData.pickName) return o;
  }
  return null;
}

// Lights up a pick: a grid's clamping ring, or the part itself.
function highlight(pick, colour) {
  const target = pick.userData.highlight ?? pick;
  const materials = Array.isArray(target.material) ? target.material : [target.material];
  for (const material of materials) material?.emissive?.setHex(colour);
}
