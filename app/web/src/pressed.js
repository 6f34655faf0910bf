// A toggle button's state: its class, which colours it, and aria-pressed, which screen readers
// read and the style sheet draws as a bar under the button, so that colour is never the only sign.
export function setPressed(button, on) {
  button.classList.toggle('active', on);
  button.setAttribute('aria-pressed', String(on));
}
