// The page reads the state by itself, in a real browser against the real core, while no frame
// comes back at all: every image reply is held on the wire from page load on, as if each frame
// took longer than the whole test. The readouts still follow a needle insertion and a stage
// move; the focus-on-sample shortcut clicked after a Z move focuses on the new distance, also
// with the poll stopped (the click reads a state first); and a poll answered after a newer
// tracked call leaves the store alone.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, saveScreenshot } from './harness.mjs';

const WAIT = { timeout: 120000 };

let session;
let page;
const errors = [];
// Image grabs waiting on the wire; none is let through before the end.
const heldFrames = [];
// Every operate request: [op, time sent]; get_state requests in flight now and at most.
const ops = [];
const polls = { inFlight: 0, most: 0 };
// While `holdPoll` is set, the next get_state is read from the core at once, tagged with its
// number as `test_poll`, and its reply held in `heldPoll` until the test releases it.
let holdPoll = false;
let heldPoll = null;
let pollNumber = 0;

const isGetState = (request) => request.url().endsWith('/cmd/operate') && JSON.parse(request.postData()).op.op === 'get_state';

async function holdOnePoll(route) {
  holdPoll = false;
  const number = ++pollNumber;
  const response = await route.fetch();
  const reply = JSON.parse(await response.text());
  reply.test_poll = number;
  heldPoll = { number, release: () => route.fulfill({ response, body: JSON.stringify(reply) }) };
}

before(async () => {
  session = await openSession({ viewport: { width: 1280, height: 860 }, webgl: false });
  page = await session.context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => {
    if (request.url().endsWith('/cmd/operate')) ops.push([JSON.parse(request.postData()).op, Date.now()]);
    if (!isGetState(request)) return;
    polls.inFlight += 1;
    polls.most = Math.max(polls.most, polls.inFlight);
  });
  const answered = (request) => {
    if (isGetState(request)) polls.inFlight -= 1;
  };
  page.on('requestfinished', answered);
  page.on('requestfailed', answered);
  await page.route('**/cmd/grab_image', (route) => {
    heldFrames.push(route);
  });
  await page.route('**/cmd/operate', (route) => {
    if (holdPoll && isGetState(route.request())) return holdOnePoll(route);
    return route.continue();
  });
  await page.goto(session.url('index.html'));
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true', null, WAIT);
});

after(async () => {
  await page?.unrouteAll({ behavior: 'ignoreErrors' });
  await session?.close();
});

const framesReceived = () => page.evaluate(() => window.korvel.views.sem.frames + window.korvel.views.fib.frames);
const textOf = (selector) => page.textContent(selector);
const tab = (name) => page.click(`#controls [data-tab=${name}]`);
const settle = () => page.waitForFunction(() => window.korvel.inflight.count === 0, null, WAIT);
// The core's state read past the page: not tracked, not stored.
const coreState = () => page.evaluate(() => window.korvel.invoke('operate', { op: { op: 'get_state' } }));
const sentSince = (from, kind) => ops.slice(from).filter(([op]) => op.op === kind).map(([op]) => op);

// Stops the page's poll for the rest of test `t`.
async function stopPoll(t) {
  await page.evaluate(() => {
    window.korvel.poller.stop();
    return window.korvel.poller.idle();
  });
  t.after(() => page.evaluate(() => window.korvel.poller.start()));
}

// Waits until `condition()` holds (checked every 20 ms).
async function until(condition, what) {
  const end = Date.now() + WAIT.timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// From now on the page itself keeps a reading of `fields` (name: selector; an input gives its
// value, other elements their texts, joined by ' | ') after every change to its document, so that
// all it showed during a short move is known however seldom this test looks. The readings are in
// window.readings.list.
const recordReadings = (fields) => page.evaluate((f) => {
  window.readings?.observer.disconnect();
  const text = (el) => (el instanceof HTMLInputElement ? el.value : el.textContent);
  const read = () => Object.fromEntries(Object.entries(f).map(([name, selector]) =>
    [name, [...document.querySelectorAll(selector)].map(text).join(' | ')]));
  const list = [read()];
  const observer = new MutationObserver(() => {
    const now = read();
    if (JSON.stringify(now) !== JSON.stringify(list.at(-1))) list.push(now);
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  window.readings = { list, observer };
}, fields);
const readings = () => page.evaluate(() => window.readings.list);

// The poll's rate (at least 4 a second) is the schedule's, checked on a clock of its own in
// statepoll.test.mjs: here, on a machine that may be busy, the page keeps polling on its own while
// no frame comes back, one poll at a time.
test('the page polls get_state on its own while no frame comes back, one poll at a time', async (t) => {
  await until(() => heldFrames.length >= 2, 'both views wait for a frame');
  const from = ops.length;
  await until(() => sentSince(from, 'get_state').length >= 13, 'polls');
  const times = ops.slice(from).filter(([op]) => op.op === 'get_state').map(([, at]) => at);
  const gaps = times.slice(1).map((at, i) => at - times[i]).sort((a, b) => a - b);
  t.diagnostic(`gaps between polls: ${gaps.join(', ')} ms`);
  assert.equal(polls.most, 1);
  assert.equal(await framesReceived(), 0);
});

test('the EasyLift readouts and the pills follow a needle insertion while no frame comes back', async () => {
  // The needle comes in only over a focused specimen with Z linked.
  await tab('truth');
  await page.click('[data-focus-on=electron]');
  await settle();
  await tab('stage');
  await page.click('[data-link-z]');
  await settle();
  await tab('needle');
  assert.equal(await textOf('[data-needle-status]'), '已退出');

  // Every reading the page shows (recorded in the page itself) and every tip its polls bring
  // back, however loaded the machine.
  await recordReadings({
    status: '[data-needle-status]', tip: '[data-needle-tip]', pills: '#status .pill', gap: '#sem [data-gap]',
  });
  const polledTips = [];
  const onPollReply = async (response) => {
    const request = response.request();
    if (!isGetState(request) || !response.ok()) return;
    try {
      polledTips.push(JSON.parse(await response.text()).manipulator.tip);
    } catch {
      // A reply cut short by the page's end is no reading.
    }
  };
  page.on('response', onPollReply);
  await page.click('[data-needle=needle_insert]');
  // A picture while the page shows the needle moving in, unless the three-second insertion is
  // over by the time this test looks.
  const statusShown = (wanted) => page.waitForFunction((w) => w.includes(window.readings.list.at(-1).status), wanted, WAIT);
  await statusShown(['已插入 · 移动中', '已插入']);
  if ((await readings()).at(-1).status === '已插入 · 移动中') await saveScreenshot(page, 'state-poll-needle-inserting');
  await statusShown(['已插入']);
  const samples = await readings();
  const last = samples.at(-1);
  assert.equal(last.status, '已插入', JSON.stringify(samples.map((r) => r.status)));
  assert.ok(samples.some((r) => r.status === '已插入 · 移动中'), JSON.stringify(samples.map((r) => r.status)));
  // The tip is seen on its way in, not only where it ends: every tip a poll brought back is
  // shown. (How many polls fall inside the three-second move depends on the machine's load.)
  page.off('response', onPollReply);
  const tipText = (tip) => `针尖 (${tip.map((v) => (v * 1e6).toFixed(2)).join(', ')}) µm`;
  // (A poll that overlapped the insertion's own call is rightly not stored, so the check asks
  // for one of the positions on the way, not each.)
  const shown = new Set(samples.map((r) => r.tip));
  const core = await coreState();
  const start = tipText(polledTips[0] ?? core.manipulator.tip);
  const end = tipText(core.manipulator.tip);
  const onTheWay = [...new Set(polledTips.map(tipText))].filter((text) => text !== start && text !== end);
  if (onTheWay.length >= 2) {
    assert.ok(onTheWay.some((text) => shown.has(text)), `${onTheWay.join(' | ')} not among ${[...shown].join(' | ')}`);
  }
  assert.equal(last.tip, end);
  assert.ok(last.pills.split(' | ').includes('EasyLift 已插入'), last.pills);
  assert.equal(await page.isVisible('#sem .needle-mode'), true);
  assert.match(last.gap, /^(离表面 [\d.]+ (µm|nm)|下方 2 mm 内无样品)$/);
  assert.equal(await framesReceived(), 0);

  await page.click('[data-needle=needle_retract]');
  await settle();
  await page.evaluate(() => window.korvel.api.fastForward([]).then((s) => window.korvel.store.set(s)));
  await page.waitForFunction(() => document.querySelector('[data-needle-status]').textContent === '已退出', null, WAIT);
});

test('the stage readouts, the moving indication and the pills follow a stage move while no frame comes back', async () => {
  await tab('stage');
  const field = '#controls input[data-axis=x]';
  const start = await textOf('.stage-bar button[data-axis=x]');
  await recordReadings({
    field, bar: '.stage-bar button[data-axis=x]', moving: '#controls [data-moving]', pills: '#status .pill',
  });
  // A long move (10 s): once the page has shown it under way, it is fast-forwarded past the page,
  // which learns of its end from its own poll. Nothing waits for the move to end by itself.
  await page.fill(field, '50');
  await page.press(field, 'Enter');
  await page.locator(field).blur();
  const underWay = (r) => r.moving === '移动中…' && r.pills.split(' | ').includes('台子移动中');
  // Positions on the way are shown, not only the start and the end.
  const onTheWay = (r) => ![start, '50.000 mm'].includes(r.bar);
  await page.waitForFunction((from) => {
    const { list } = window.readings;
    return list.some((r) => r.moving === '移动中…' && r.pills.split(' | ').includes('台子移动中'))
      && list.some((r) => ![from, '50.000 mm'].includes(r.bar));
  }, start, WAIT);
  await saveScreenshot(page, 'state-poll-stage-moving');
  await page.evaluate(() => window.korvel.invoke('operate', { op: { op: 'fast_forward', which: [] } }));
  await page.waitForFunction(() => {
    const r = window.readings.list.at(-1);
    return r.field === '50.0000' && r.moving === '' && !r.pills.split(' | ').includes('台子移动中');
  }, null, WAIT);
  const samples = await readings();
  const last = samples.at(-1);
  assert.deepEqual([last.field, last.bar, last.moving], ['50.0000', '50.000 mm', '']);
  assert.ok(samples.some(underWay));
  assert.ok(samples.some(onTheWay), JSON.stringify(samples.map((r) => r.bar)));
  assert.equal(await framesReceived(), 0);

  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'move_stage', x: 0 }));
    store.set(await api.fastForward([]));
  });
});

// With the poll running the page's state is fresh when the button is clicked; with it stopped
// the page still holds the Z move's own reply, read as the move began, and the click reads a
// state first.
for (const { poll, zDir } of [{ poll: 'running', zDir: 1 }, { poll: 'stopped', zDir: -1 }]) {
  test(`the focus-on-sample shortcut after a Z move focuses on the new distance (poll ${poll})`, async (t) => {
    await tab('stage');
    await page.selectOption('[data-z-step]', '500');
    if (poll === 'stopped') await stopPoll(t);
    await settle();
    const before = (await coreState()).electron.sample_distance;
    await page.click(`[data-z-dir="${zDir}"]`);
    await settle();
    let core = await coreState();
    for (const end = Date.now() + WAIT.timeout; core.moving && Date.now() < end; core = await coreState()) {
      await page.waitForTimeout(50);
    }
    const distance = core.electron.sample_distance;
    assert.ok(Math.abs(Math.abs(distance - before) - 500e-6) < 1e-6, `${before} -> ${distance}`);
    if (poll === 'stopped') {
      const held = await page.evaluate(() => window.korvel.store.get().electron.sample_distance);
      assert.ok(Math.abs(held - before) < 1e-6, 'the page still holds the distance from before the move');
    }
    await page.waitForTimeout(300);

    await tab('truth');
    const from = ops.length;
    await page.click('[data-focus-on=electron]');
    await settle();
    const sent = ops.slice(from).map(([op]) => op);
    const focus = sent.filter((op) => op.op === 'set_beam');
    assert.equal(focus.length, 1, JSON.stringify(sent));
    assert.ok(Math.abs(focus[0].update.working_distance - distance) < 1e-9, `${focus[0].update.working_distance} != ${distance}`);
    if (poll === 'stopped') assert.equal(sent[0].op, 'get_state', 'a state is read before the value is sent');
    assert.match(await textOf('[data-truth]'), /^SEM {2}样品距 [\d.]+ mm {2}离焦 -?0\.0 µm/);
    assert.equal(await textOf('#controls [data-error]'), '');
  });
}

test('with the poll stopped, the stage bar\'s target field opens with the target of a state read on the click', async (t) => {
  await stopPoll(t);
  await settle();
  // A move the page is not told about (a plain call whose reply is dropped).
  await page.evaluate(() => window.korvel.invoke('operate', { op: { op: 'move_stage', y: 0.002 } }));
  assert.notEqual(await page.evaluate(() => window.korvel.store.get().stage_target.y), 0.002);
  await page.waitForTimeout(300);
  await page.click('.stage-bar button[data-axis=y]');
  await page.waitForFunction(() => document.querySelector('.stage-bar input[data-axis=y]')?.value === '2.0000', null, WAIT);
  await page.keyboard.press('Escape');
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'move_stage', y: 0 }));
  });
});

test('with the poll stopped, the Z spring\'s drag starts from the Z of a state read on the press', async (t) => {
  await stopPoll(t);
  await settle();
  const oldZ = (await coreState()).stage_target.z;
  const newZ = oldZ + 0.001;
  await page.evaluate((z) => window.korvel.invoke('operate', { op: { op: 'move_stage', z } }), newZ);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.korvel.store.get().stage_target.z), oldZ);

  await tab('stage');
  await page.selectOption('[data-tab-body=stage] [data-spring-range]', '20');
  const spring = await page.locator('[data-tab-body=stage] [data-spring]').boundingBox();
  const from = ops.length;
  await page.mouse.move(spring.x + spring.width / 2, spring.y + spring.height / 2);
  await page.mouse.down();
  await page.mouse.move(spring.x + spring.width * 0.6, spring.y + spring.height / 2);
  await page.mouse.move(spring.x + spring.width * 0.75, spring.y + spring.height / 2);
  await page.mouse.up();
  await page.waitForTimeout(200);
  await settle();
  const moves = sentSince(from, 'move_stage');
  assert.ok(moves.length >= 2, JSON.stringify(moves));
  for (const op of moves) assert.ok(op.z > newZ && op.z <= newZ + 20e-6 + 1e-12, `${op.z} from ${newZ}`);
  assert.ok(moves.at(-1).z > moves[0].z, 'sent in their order');
  await page.evaluate(async (z) => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'move_stage', z }));
  }, oldZ);
});

test('a poll answered after a newer tracked call is not stored; one with nothing overlapping is', async () => {
  await page.evaluate(() => {
    window.testStored = [];
    window.korvel.store.subscribe((s) => window.testStored.push({ poll: s.test_poll ?? null, x: s.stage_target.x }));
  });
  const cases = [
    { name: 'nothing overlapping', moveTo: null, stored: true },
    { name: 'a move sent and answered while the poll was under way', moveTo: 0.0005, stored: false },
  ];
  for (const c of cases) {
    await settle();
    heldPoll = null;
    holdPoll = true;
    await until(() => heldPoll !== null, 'a held poll');
    const { number, release } = heldPoll;
    const start = await page.evaluate(() => window.testStored.length);
    if (c.moveTo !== null) {
      const x = await page.evaluate(async (to) => {
        const { api, store } = window.korvel;
        store.set(await api.operate({ op: 'move_stage', x: to }));
        return store.get().stage_target.x;
      }, c.moveTo);
      assert.equal(x, c.moveTo, c.name);
    }
    await release();
    // The next poll is sent only once the held one has been dealt with.
    const sent = () => ops.filter(([op]) => op.op === 'get_state').length;
    const sentBefore = sent();
    await until(() => sent() > sentBefore, 'the next poll');
    const stored = (await page.evaluate(() => window.testStored)).slice(start);
    assert.equal(stored.some((s) => s.poll === number), c.stored, `${c.name}: ${JSON.stringify(stored)}`);
    if (c.moveTo !== null) assert.ok(stored.every((s) => s.x === c.moveTo), `${c.name}: ${JSON.stringify(stored)}`);
  }
  await page.evaluate(async () => {
    const { api, store } = window.korvel;
    store.set(await api.operate({ op: 'move_stage', x: 0 }));
  });
  assert.equal(await framesReceived(), 0);
  assert.deepEqual(errors, []);
});
