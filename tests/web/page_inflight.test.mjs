// The in-flight rule in a real browser: the state carried by an image reply enters the store
// only when no tracked call (operate, training_start, restore) overlapped its grab, neither
// one that finished during the grab nor one still running when the frame arrives.
//
// The test holds image replies and operate replies on the wire (playwright routes) and tags
// the state in every image reply with the number of its grab, so the store shows which frame,
// if any, it took.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession } from './harness.mjs';

const WAIT = { timeout: 120000, polling: 50 };

let session;
let page;
const errors = [];

// Image replies: every grab gets a number, written into its state as `test_frame`; while
// `holding` is set, replies wait in `held` until released.
let grabCount = 0;
let holding = false;
const held = [];
// Operate replies wait while `holdOperate` is set.
let holdOperate = false;
const heldOperates = [];

function tagImageReply(body, number) {
  const n = body.readUInt32LE(0);
  const header = JSON.parse(body.subarray(4, 4 + n).toString('utf8'));
  header.state.test_frame = number;
  const json = Buffer.from(JSON.stringify(header), 'utf8');
  const length = Buffer.alloc(4);
  length.writeUInt32LE(json.length, 0);
  return Buffer.concat([length, json, body.subarray(4 + n)]);
}

before(async () => {
  session = await openSession({ viewport: { width: 900, height: 640 }, webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.route('**/cmd/grab_image', async (route) => {
    const number = ++grabCount;
    const beam = JSON.parse(route.request().postData()).request.beam;
    const response = await route.fetch();
    const reply = { status: response.status(), contentType: response.headers()['content-type'], body: await response.body() };
    if (reply.status === 200) reply.body = tagImageReply(reply.body, number);
    const fulfil = () => route.fulfill(reply);
    if (holding) held.push({ number, beam, fulfil });
    else await fulfil();
  });
  await page.route('**/cmd/operate', async (route) => {
    if (holdOperate) heldOperates.push(() => route.continue());
    else await route.continue();
  });
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
  // The page's state poll is a tracked call too: stopped here, so that only the calls these
  // tests make overlap the grabs.
  await page.evaluate(() => {
    window.korvel.poller.stop();
    return window.korvel.poller.idle();
  });
});

after(async () => {
  // A grab may still be on the wire (a frame of a changing specimen renders afresh): its
  // route must not outlive the page.
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

const storedFrame = () => page.evaluate(() => window.korvel.store.get().test_frame);
const until = async (condition) => {
  const end = Date.now() + WAIT.timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${condition}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
};
// Waits until both views have a grab held, and takes them out of the queue.
async function heldFromBothViews() {
  await until(() => held.some((h) => h.beam === 'electron') && held.some((h) => h.beam === 'ion'));
  return held.splice(0);
}
// Releases held frames and waits until each view has asked for its next one: by then it has
// painted the frame and decided about its state.
async function releaseAndSettle(frames) {
  const before = grabCount;
  await Promise.all(frames.map((f) => f.fulfil()));
  await until(() => held.filter((h) => h.number > before).length >= 2 &&
    held.some((h) => h.beam === 'electron' && h.number > before) && held.some((h) => h.beam === 'ion' && h.number > before));
}

test('a frame grabbed while no tracked call runs sets the store', async () => {
  await page.waitForFunction(() => window.korvel.store.get().test_frame > 0, null, WAIT);
});

test('a tracked call that started and ended during the grab keeps the frame out', async () => {
  holding = true;
  const frames = await heldFromBothViews();
  // get_state through the tracked path; its reply is not stored here.
  await page.evaluate(() => window.korvel.api.operate({ op: 'get_state' }));
  assert.deepEqual(await page.evaluate(() => window.korvel.inflight.count), 0);
  const storedBefore = await storedFrame();
  await releaseAndSettle(frames);
  const stored = await storedFrame();
  assert.ok(!frames.some((f) => f.number === stored), `frame ${stored} entered the store`);
  assert.equal(stored, storedBefore);
});

test('a tracked call still running when the frame arrives keeps it out, failed or not', async () => {
  const frames = await heldFromBothViews();
  holdOperate = true;
  // A refused operation: its failure must not let the overlapping frames in either.
  const call = page.evaluate(() => window.korvel.api.operate({ op: 'set_beam', beam: 'ion', update: { voltage: -1 } })
    .then(() => 'accepted', (error) => String(error)));
  await until(() => heldOperates.length === 1);
  const storedBefore = await storedFrame();
  await releaseAndSettle(frames);
  assert.equal(await storedFrame(), storedBefore);
  holdOperate = false;
  heldOperates.splice(0).forEach((go) => go());
  assert.match(await call, /^voltage = -1 超出允许范围/);
  // Frames grabbed while the call ran are painted but still not stored.
  const overlapped = await heldFromBothViews();
  await releaseAndSettle(overlapped);
  assert.equal(await storedFrame(), storedBefore);
});

test('frames grabbed after the calls have ended set the store again', async () => {
  holding = false;
  const first = grabCount;
  held.splice(0).forEach((f) => f.fulfil());
  await page.waitForFunction((n) => window.korvel.store.get().test_frame > n, first, WAIT);
  assert.deepEqual(errors, []);
});
