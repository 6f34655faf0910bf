#!/usr/bin/env node
// The benchmark's scripted expert: for each scenario the procedure its hints teach, done on the
// instrument's state as get_state reads it (the column's distance to the sample, the specimen's
// pose, the materials under the cross). It waits with fast_forward, never by the clock, so an
// episode's outcome does not depend on the machine's load.
//
//   node bench/agents/expert.mjs      (under scripts/agent-bench)

import { connect, task } from './client.mjs';
import { procedureFor } from './procedures.mjs';

async function main() {
  const t = task();
  const { client, call } = await connect('korvel-expert-agent');
  try {
    await procedureFor(t)(call, t);
  } finally {
    await client.close();
  }
}

await main();
