// The page's shared state: the newest instrument state with its subscribers, the needle-drag
// flag, and the hold flag that keeps a short-lived indication from flickering between frames.

// Calls one subscriber; a subscriber that throws is reported and never stops the others.
function notify(subscriber, value) {
  try {
    subscriber(value);
  } catch (error) {
    console.error('subscriber failed:', error);
  }
}

// The newest state (null until the first one), when it was taken, and an ordered set of
// subscribers. `takenAt` (page clock, ms) is a time no later than the instrument was read for
// it, so that now - takenAt bounds the state's age: the send time of the request that brought
// it when the caller passes one (a frame's state is read when its grab starts, and the frame
// can take seconds to render), else the time it was stored.
export function createStateStore(clock = () => performance.now()) {
  let state = null;
  let takenAt = -Infinity;
  const subscribers = new Set();
  return {
    get: () => state,
    takenAt: () => takenAt,
    // Stores the state, then calls every subscriber in subscription order.
    set(next, at = clock()) {
      state = next;
      takenAt = at;
      for (const subscriber of [...subscribers]) {
        if (subscribers.has(subscriber)) notify(subscriber, next);
      }
    },
    // Adds a subscriber, calls it at once when a state is stored, and returns its remover.
    subscribe(subscriber) {
      subscribers.add(subscriber);
      if (state !== null) notify(subscriber, state);
      return () => subscribers.delete(subscriber);
    },
  };
}

// A boolean whose subscribers hear only real changes.
export function createFlag(initial = false) {
  let value = initial;
  const subscribers = new Set();
  return {
    get: () => value,
    set(next) {
      const flag = Boolean(next);
      if (flag === value) return;
      value = flag;
      for (const subscriber of [...subscribers]) notify(subscriber, value);
    },
    subscribe(subscriber) {
      subscribers.add(subscriber);
      notify(subscriber, value);
      return () => subscribers.delete(subscriber);
    },
  };
}

// hold(key, flag): true while flag is true and for holdMs after it was last true.
export function createHold(holdMs, now = () => performance.now()) {
  const lastTrue = new Map();
  return (key, flag) => {
    const t = now();
    if (flag) {
      lastTrue.set(key, t);
      return true;
    }
    const last = lastTrue.get(key);
    return last !== undefined && t - last < holdMs;
  };
}

export const store = createStateStore();
export const needleDrag = createFlag(false);
