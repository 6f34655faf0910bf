// The page's commands, and the accounting that decides whether the state carried by an image
// may enter the store.
//
// A tracked call (one that changes the instrument) bumps the generation when it starts and
// again when it ends, and is counted while it runs. A frame grabbed with the generation read
// before the grab may store its state only when, after painting, nothing is in flight and the
// generation is still the same: so any tracked call that overlapped the grab, finished or not,
// failed or not, wins over the frame.

import { invoke } from './bridge.js';

export const inflight = { generation: 0, count: 0 };

// Who hears of each tracked call as it starts and as it ends (the image views mark their old
// frames): listener({ phase: 'start' | 'end', name, args }), called synchronously.
const trackedListeners = new Set();
export function onTrackedCall(listener) {
  trackedListeners.add(listener);
  return () => trackedListeners.delete(listener);
}
const tell = (phase, name, args) => trackedListeners.forEach((listener) => listener({ phase, name, args }));

export async function tracked(name, args, send = invoke) {
  inflight.generation += 1;
  inflight.count += 1;
  tell('start', name, args);
  try {
    return await send(name, args);
  } finally {
    inflight.count -= 1;
    inflight.generation += 1;
    tell('end', name, args);
  }
}

export function frameStateMayApply(generationAtGrab) {
  return inflight.count === 0 && inflight.generation === generationAtGrab;
}

// Image reply: u32 little-endian header length N, N bytes of UTF-8 JSON
// {beam, height, pixel_size, state, width}, then width x height grey bytes, top row first.
export function decodeImageReply(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) throw 'image reply too short';
  const headerLength = new DataView(buffer).getUint32(0, true);
  if (4 + headerLength > buffer.byteLength) throw 'image reply too short';
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, headerLength)));
  const { beam, width, height, pixel_size, state } = header;
  const count = width * height;
  if (!Number.isInteger(count) || buffer.byteLength - 4 - headerLength !== count) {
    throw 'image reply has the wrong number of pixels';
  }
  return { beam, width, height, pixel_size, state, pixels: new Uint8Array(buffer, 4 + headerLength, count) };
}

// A band reply: as the image reply, with the header {beam, done, exact, frame, height,
// pixel_size, rows: [first, count], state (first reply only), width} and count x width grey
// bytes of rows first.. first + count - 1.
export function decodeBandReply(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) throw 'band reply too short';
  const headerLength = new DataView(buffer).getUint32(0, true);
  if (4 + headerLength > buffer.byteLength) throw 'band reply too short';
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, headerLength)));
  const [first, count] = header.rows ?? [];
  const bytes = count * header.width;
  if (!Number.isInteger(bytes) || first + count > header.height || buffer.byteLength - 4 - headerLength !== bytes) {
    throw 'band reply has the wrong number of pixels';
  }
  return { ...header, first, count, pixels: new Uint8Array(buffer, 4 + headerLength, bytes) };
}

// One frame in bands: `onBand(frame, from, to, exact)` after each reply with the rows it
// replaced; answers the whole frame as grab answers it. `cancel.cancelled` (checked between
// replies, and `cancel.wake` ends a wait) gives the frame up: answers null.
async function grabInBands(request, onBand, cancel, send) {
  const until = (promise) =>
    new Promise((resolve, reject) => {
      cancel.wake = () => resolve(null);
      promise.then(resolve, reject);
    });
  const opening = await until(send('grab_image', { request, bands: true }));
  if (opening === null || cancel.cancelled) return null;
  let band = decodeBandReply(opening);
  const frame = { beam: band.beam, width: band.width, height: band.height, pixel_size: null, state: band.state,
    pixels: new Uint8Array(band.width * band.height) };
  let have = 0;
  for (;;) {
    frame.pixels.set(band.pixels, band.first * band.width);
    if (!band.exact) have = band.first + band.count;
    onBand(frame, band.first, band.first + band.count, band.exact);
    if (band.done) break;
    const reply = cancel.cancelled ? null : await until(send('grab_bands', { frame: band.frame, rows: have }));
    if (reply === null || cancel.cancelled) return null;
    band = decodeBandReply(reply);
  }
  frame.pixel_size = band.pixel_size;
  return frame;
}

const plain = (name, args = {}) => invoke(name, args);

export const api = {
  operate: (op) => tracked('operate', { op }),
  fastForward: (which = []) => tracked('operate', { op: { op: 'fast_forward', which } }),
  // args: { id, seed?, difficulty?, exam? }.
  startScenario: (args) => tracked('training_start', args),
  restore: (recording, upto) => tracked('restore', { recording, upto }),
  // At `current` (A) when given: the milling current a run will switch to.
  estimate: (patterns, current) => plain('estimate_patterns', Number.isFinite(current) ? { patterns, current } : { patterns }),
  thinnest: () => plain('thinnest'),
  applicationFiles: () => plain('application_files'),
  scenarios: () => plain('training_scenarios'),
  scenarioErrors: () => plain('training_scenario_errors'),
  debrief: (recording) => plain('training_debrief', recording ? { recording } : {}),
  examResults: () => plain('exam_results'),
  verifyExam: (name) => plain('training_verify', { name }),
  stopScenario: () => plain('training_stop'),
  scenarioStatus: () => plain('training_status'),
  loadList: (list) => plain('library_load', { list }),
  saveList: (list, items) => plain('library_save', { list, items }),
  currentRecording: () => plain('recording_current'),
  saveRecording: (name) => plain('recording_save', { name }),
  recordingNames: () => plain('recording_list'),
  loadRecording: (name) => plain('recording_load', { name }),
  grpcStatus: () => plain('grpc_status'),
  chamberLayout: () => plain('chamber_layout'),
  machinePresets: () => plain('machine_presets'),
  presets: (beam) => plain('presets', { beam }),
  saveImage: (args) => plain('save_image', args),
  // One frame; `preview` images a blanked beam as if it scanned. `frames` (n > 1) asks for the
  // mean of n frames, as a saved image under the view's average or integrate filter does.
  // `region` ({x, y, width}, m) scans only that part of the field.
  async grab({ beam, width, height, dwell_time = null, region = null, frames = null }, preview = false) {
    const request = region ? { beam, width, height, dwell_time, region } : { beam, width, height, dwell_time };
    if (Number.isInteger(frames) && frames > 1) request.frames = frames;
    const reply = await plain(preview ? 'grab_preview' : 'grab_image', { request });
    return decodeImageReply(reply);
  },
  // A live frame in bands (see grabInBands); null when given up.
  grabBands({ beam, width, height, dwell_time = null }, onBand, cancel = {}) {
    return grabInBands({ beam, width, height, dwell_time }, onBand, cancel, invoke);
  },
};
