import './style.css';
import { invoke } from './bridge.js';

// Tests and the page's own console reach the bridge here.
window.korvel = { invoke };

async function start() {
  const badge = document.getElementById('grpc');
  try {
    badge.textContent = await invoke('grpc_status');
  } catch (error) {
    badge.textContent = String(error);
    badge.classList.add('error');
  }
  document.documentElement.dataset.ready = 'true';
}

start();
