// The console's labels, in one place.

import { t } from '../locale.js';

export const TEXT = {
  select: t('console.select'),
  name: t('console.trainee'),
  thumbnail: t('console.view'),
  scenario: t('console.scenario'),
  checks: t('console.checks'),
  score: t('console.score'),
  refusals: t('console.refusals'),
  time: t('console.time'),
  actions: t('console.actions'),
  spectate: t('console.watch'),
  takeOver: t('console.take_over'),
  confirmTakeOver: (name) => t('console.take_over_s_microscope', { name }),
  unreachable: t('console.unreachable'),
  noScenario: t('console.no_scenario_started'),
  noViewer: t('console.no_viewer_token'),
  pushTitle: t('console.push_a_scenario'),
  pushScenario: t('console.scenario'),
  pushSeed: t('console.seed'),
  pushDifficulty: t('console.difficulty'),
  pushAll: t('console.push_to_all_trainees'),
  pushSelected: t('console.push_to_the_selected'),
  pushDone: (ok, all) => t('console.started_for_trainees', { ok, all }),
  noneSelected: t('console.no_trainee_selected'),
  summary: (reachable, all) => t('console.trainees_online', { reachable, all }),
};

// "m:ss" or "h:mm:ss".
export function formatTime(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}
