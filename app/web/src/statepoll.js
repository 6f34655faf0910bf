// The page reads the instrument's state on its own, so that readouts and controls never wait
// for a frame: a frame can take seconds to render, and between its own operations the page
// would otherwise learn the state only from image replies.
//
// - The poll: get_state several times a second while the window is shown, as a tracked call,
//   at most one in flight. Its reply enters the store only when no other tracked call started
//   or ended while it ran: a call that started after it may have changed the instrument after
//   the poll read it, and one that ended during it has stored a reply that may be newer. A call
//   that runs all through the poll has not answered yet, so its reply still comes last.
// - The fresh state: a control that sends an absolute value computed from the state (a target
//   from a distance, the other half of a pair, a toggle) computes it from a state read at most
//   FRESH_MS ago, and waits for one to be read when the newest is older.

// A poll starts this long after the previous one started (or when it answers, if later).
export const POLL_MS = 200;
// The oldest state a control computes a value from.
export const FRESH_MS = 250;

// `getState()` sends get_state as a tracked call and answers its reply; `inflight` is the
// tracked calls' accounting; `doc` tells whether the window is shown.
export function createStatePoller({ store, getState, inflight, doc = document, now = () => performance.now() }) {
  let running = null; // the poll in flight: a promise of { state, sentAt }
  let timer = null;
  let started = false;

  // One poll, or the one in flight. Answers { state, sentAt }; rejects with the refusal.
  function poll() {
    if (running) return running;
    const sentAt = now();
    const generation = inflight.generation;
    running = getState()
      .then((state) => {
        // The poll's own start and end are the only changes of the generation it may see.
        if (inflight.generation === generation + 2) store.set(state, sentAt);
        return { state, sentAt };
      })
      .finally(() => {
        running = null;
      });
    return running;
  }

  const isFresh = (takenAt) => now() - takenAt <= FRESH_MS;
  // A poll's state, or the store's when a call that ended during the poll stored a newer one.
  const newer = ({ state, sentAt }) => (store.get() !== null && store.takenAt() >= sentAt ? store.get() : state);

  // A state read at most FRESH_MS ago: the store's, a poll's in flight, or a new poll's.
  async function fresh() {
    if (store.get() !== null && isFresh(store.takenAt())) return store.get();
    if (running) {
      const joined = await running.catch(() => null);
      if (joined && isFresh(joined.sentAt)) return newer(joined);
    }
    return newer(await poll());
  }

  // The timer: `looping` while a tick is set or runs. A hidden window ends the loop, and
  // showing it again starts it.
  let looping = false;
  function schedule(ms) {
    looping = true;
    timer = setTimeout(tick, ms);
  }
  async function tick() {
    timer = null;
    if (!started || doc.hidden) {
      looping = false;
      return;
    }
    const sentAt = now();
    try {
      await poll();
    } catch {
      // A failed poll changes nothing; the next one tries again.
    }
    if (started) schedule(Math.max(0, POLL_MS - (now() - sentAt)));
    else looping = false;
  }
  doc.addEventListener('visibilitychange', () => {
    if (started && !doc.hidden && !looping) schedule(0);
  });

  return {
    poll,
    fresh,
    start() {
      started = true;
      if (!looping) schedule(0);
    },
    // Resolves once no poll is in flight (after `stop`, the store then changes only by other calls).
    async idle() {
      while (running) await running.catch(() => null);
    },
    // Stops polling; a poll in flight still answers.
    stop() {
      started = false;
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
        looping = false;
      }
    },
  };
}
