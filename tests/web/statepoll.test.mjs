// The page's state poll and the fresh state controls compute their values from: which poll
// replies enter the store, when a control waits for a state to be read, and the poll's timer.
// Every get_state here is a tracked call whose reply the test releases, on a clock the test sets.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStateStore } from '../../app/web/src/store.js';
import { inflight, tracked } from '../../app/web/src/commands.js';
import { FRESH_MS, POLL_MS, createStatePoller } from '../../app/web/src/statepoll.js';

// A tracked call whose reply (or refusal) the test hands over.
function heldCall() {
  const call = {};
  call.promise = tracked('operate', {}, () => new Promise((resolve, reject) => {
    call.answer = resolve;
    call.refuse = reject;
  }));
  return call;
}

// A page: a store and a poller on the test's clock; `polls` holds every get_state sent.
function fakePage() {
  const page = { clock: 0, polls: [] };
  page.store = createStateStore(() => page.clock);
  page.doc = new EventTarget();
  page.doc.hidden = false;
  page.poller = createStatePoller({
    store: page.store,
    inflight,
    doc: page.doc,
    now: () => page.clock,
    getState: () => {
      const call = heldCall();
      page.polls.push(call);
      return call.promise;
    },
  });
  return page;
}

// Lets every settled promise run its reactions.
const flush = () => new Promise((resolve) => setImmediate(resolve));

test('a poll reply enters the store only when no other tracked call started or ended during it', async () => {
  const cases = [
    { name: 'no other call', start: null, stored: true },
    { name: 'a call started after the poll and answered before it', start: 'after', end: 'during', stored: false },
    { name: 'a call started after the poll and still running', start: 'after', end: 'later', stored: false },
    { name: 'a call started before the poll and answered during it', start: 'before', end: 'during', stored: false },
    { name: 'a call running all through the poll', start: 'before', end: 'later', stored: true },
  ];
  for (const c of cases) {
    const page = fakePage();
    page.store.set({ n: 'old' });
    let other = c.start === 'before' ? heldCall() : null;
    page.clock = 1000;
    const poll = page.poller.poll();
    if (c.start === 'after') other = heldCall();
    if (c.end === 'during') {
      other.answer({ n: 'other' });
      await other.promise;
    }
    page.clock = 1040;
    page.polls[0].answer({ n: 'poll' });
    assert.deepEqual((await poll).state, { n: 'poll' }, c.name);
    assert.deepEqual(page.store.get(), { n: c.stored ? 'poll' : 'old' }, c.name);
    // A stored poll's state is as old as the poll's request, not its reply.
    if (c.stored) assert.equal(page.store.takenAt(), 1000, c.name);
    if (c.end === 'later') other.answer({ n: 'other' });
    await other?.promise;
    assert.equal(inflight.count, 0, c.name);
  }
});

test('at most one poll is in flight; a refused one leaves the store and lets the next go', async () => {
  const page = fakePage();
  page.store.set({ n: 1 });
  const first = page.poller.poll();
  assert.equal(page.poller.poll(), first);
  assert.equal(page.polls.length, 1);
  page.polls[0].refuse('no state');
  await assert.rejects(first, (e) => e === 'no state');
  assert.deepEqual(page.store.get(), { n: 1 });
  const second = page.poller.poll();
  assert.equal(page.polls.length, 2);
  page.polls[1].answer({ n: 2 });
  await second;
  assert.deepEqual(page.store.get(), { n: 2 });
});

test('a control gets the store\'s state while it is fresh, else waits for one to be read', async () => {
  const page = fakePage();
  page.store.set({ n: 1 }); // taken at 0
  page.clock = FRESH_MS;
  assert.deepEqual(await page.poller.fresh(), { n: 1 });
  assert.equal(page.polls.length, 0);

  // Too old: one is read first, and stored.
  page.clock = FRESH_MS + 1;
  let fresh = page.poller.fresh();
  await flush();
  assert.equal(page.polls.length, 1);
  page.polls[0].answer({ n: 2 });
  assert.deepEqual(await fresh, { n: 2 });
  assert.deepEqual(page.store.get(), { n: 2 });

  // A poll under way, sent recently enough, is joined rather than doubled.
  page.clock = 1000;
  page.poller.poll();
  page.clock = 1100;
  fresh = page.poller.fresh();
  page.polls[1].answer({ n: 3 });
  assert.deepEqual(await fresh, { n: 3 });
  assert.equal(page.polls.length, 2);

  // A joined poll that answers too late for the control is followed by a new one.
  page.clock = 2000;
  page.poller.poll();
  page.clock = 2000 + FRESH_MS + 50;
  fresh = page.poller.fresh();
  page.polls[2].answer({ n: 4 });
  await flush();
  assert.equal(page.polls.length, 3 + 1);
  page.polls[3].answer({ n: 5 });
  assert.deepEqual(await fresh, { n: 5 });
});

test('a control gets an operation\'s reply that came in while its state was read', async () => {
  const page = fakePage();
  page.store.set({ n: 'old' });
  page.clock = 5000;
  const move = heldCall(); // started before the read
  const fresh = page.poller.fresh();
  await flush();
  page.clock = 5010;
  move.answer({ n: 'moved' });
  page.store.set(await move.promise); // as a control stores its reply
  page.polls[0].answer({ n: 'read before the move' });
  assert.deepEqual(await fresh, { n: 'moved' });
  assert.deepEqual(page.store.get(), { n: 'moved' });
});

test('the poll runs at least 4 times a second while the window is shown, one at a time, not while hidden', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const page = fakePage();
  // While `answering`, every poll is answered at once. `run(ms)` lets the clock and the timers
  // go on in 10 ms steps.
  let answering = true;
  const run = async (ms) => {
    for (let elapsed = 0; elapsed < ms; elapsed += 10) {
      if (answering) for (const call of page.polls) call.answer({ at: page.clock });
      await flush();
      page.clock += 10;
      t.mock.timers.tick(10);
      await flush();
    }
  };
  page.poller.start();
  await run(1000);
  assert.ok(page.polls.length >= 4 && page.polls.length <= 1000 / POLL_MS + 1, `${page.polls.length} polls in 1 s`);

  // A slow reply: nothing else is sent until it comes, then the next poll goes at once.
  answering = false;
  const sent = page.polls.length;
  await run(POLL_MS + 10);
  assert.equal(page.polls.length, sent + 1);
  await run(500);
  assert.equal(page.polls.length, sent + 1, 'a second poll while one is in flight');
  answering = true;
  await run(10);
  assert.equal(page.polls.length, sent + 2);

  // Hidden: the timer stops; shown again: a poll at once, then the rate as before.
  page.doc.hidden = true;
  await run(POLL_MS);
  const hidden = page.polls.length;
  await run(1000);
  assert.equal(page.polls.length, hidden);
  page.doc.hidden = false;
  page.doc.dispatchEvent(new Event('visibilitychange'));
  await run(10);
  assert.equal(page.polls.length, hidden + 1);
  await run(1000);
  assert.ok(page.polls.length >= hidden + 5, `${page.polls.length - hidden} polls after showing`);

  // Stopped: no more polls.
  page.poller.stop();
  await run(20);
  const stopped = page.polls.length;
  await run(1000);
  assert.equal(page.polls.length, stopped);
  assert.equal(inflight.count, 0);
});
