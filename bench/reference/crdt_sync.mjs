// The workload of bench/crdt_sync_bench.cpp on the reference implementation.
// Prints one JSON object: workload name -> milliseconds per run, and the round trips and
// messages one run took.
import * as A from "@automerge/automerge";

const CHANGES_EACH = 1000;
const RUNS = 10;
const actor = (byte) => byte.toString(16).padStart(2, "0").repeat(16);

function written(byte) {
  let doc = A.init({ actor: actor(byte) });
  for (let i = 0; i < CHANGES_EACH; i++) {
    doc = A.change(doc, { time: 1700000000 + i }, (d) => {
      d.value = { id: i, title: new A.ImmutableString(`item ${i}`), done: i % 2 === 0, score: new A.Float64(i * 0.5), count: i * 3 };
    });
  }
  return doc;
}

function syncToConvergence(a, b) {
  let aState = A.initSyncState();
  let bState = A.initSyncState();
  let roundTrips = 0;
  let messages = 0;
  for (;;) {
    let sent = false;
    let message;
    [aState, message] = A.generateSyncMessage(a, aState);
    if (message) { [b, bState] = A.receiveSyncMessage(b, bState, message); messages++; sent = true; }
    [bState, message] = A.generateSyncMessage(b, bState);
    if (message) { [a, aState] = A.receiveSyncMessage(a, aState, message); messages++; sent = true; }
    if (!sent) break;
    roundTrips++;
  }
  if (A.getHeads(a).join() !== A.getHeads(b).join()) throw new Error("did not converge");
  return { roundTrips, messages };
}

const left = A.save(written(1));
const right = A.save(written(2));
let total = 0;
let exchange;
for (let r = 0; r < RUNS; r++) {
  const a = A.load(left);
  const b = A.load(right);
  const start = process.hrtime.bigint();
  exchange = syncToConvergence(a, b);
  total += Number(process.hrtime.bigint() - start) / 1e6;
}
console.log(JSON.stringify({ W4_sync_diverged: total / RUNS, W4_round_trips: exchange.roundTrips, W4_messages: exchange.messages }));
