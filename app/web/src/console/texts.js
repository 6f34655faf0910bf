// The console's labels, in one place.

export const TEXT = {
  select: '选择',
  name: '学员',
  thumbnail: '画面',
  scenario: '场景',
  checks: '检查',
  score: '得分',
  refusals: '拒绝',
  time: '用时',
  actions: '操作',
  spectate: '观看',
  takeOver: '接管',
  confirmTakeOver: (name) => `接管 ${name} 的显微镜？学员将看到操作被接管，接管会记录在其记录中。`,
  unreachable: '无法连接',
  noScenario: '未开始场景',
  noViewer: '没有只读令牌',
  pushTitle: '下发场景',
  pushScenario: '场景',
  pushSeed: '种子',
  pushDifficulty: '难度',
  pushAll: '下发给全部学员',
  pushSelected: '下发给选中的学员',
  pushDone: (ok, all) => `已在 ${ok}/${all} 名学员处开始`,
  noneSelected: '没有选中学员',
  summary: (reachable, all) => `${reachable}/${all} 名学员在线`,
};

// "m:ss" or "h:mm:ss".
export function formatTime(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}
