// Tools that take the pointer over an image (measuring, pattern drawing) cancel one another:
// choosing one announces it, and every other owner drops its own.

const EVENT = 'korvel-tool';

export function announceTool(owner) {
  window.dispatchEvent(new CustomEvent(EVENT, { detail: { owner } }));
}

// Calls `cancel` whenever a tool of another owner is chosen; answers the remover.
export function onOtherTool(owner, cancel) {
  const listener = (e) => {
    if (e.detail?.owner !== owner) cancel();
  };
  window.addEventListener(EVENT, listener);
  return () => window.removeEventListener(EVENT, listener);
}
