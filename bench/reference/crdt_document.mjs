// The workloads of bench/crdt_document_bench.cpp on the reference implementation.
// Prints one JSON object: workload name -> milliseconds per run. With a workload name as
// argument, runs only that one (scripts/bench.sh does so to measure peak memory); with --list,
// prints the workload names.
import * as A from "@automerge/automerge";

const COMMITS = 10000;
const actor = (byte) => byte.toString(16).padStart(2, "0").repeat(16);

function writeValue(doc, i) {
  return A.change(doc, { time: 1700000000 + i }, (d) => {
    d.value = { id: i, title: new A.ImmutableString(`item ${i}`), done: i % 2 === 0, score: new A.Float64(i * 0.5), count: i * 3 };
  });
}

function written(byte) {
  let doc = A.init({ actor: actor(byte) });
  for (let i = 0; i < COMMITS; i++) doc = writeValue(doc, i);
  return doc;
}

function time(runs, setup, body) {
  const input = setup();
  let total = 0;
  for (let r = 0; r < runs; r++) {
    const start = process.hrtime.bigint();
    body(input);
    total += Number(process.hrtime.bigint() - start) / 1e6;
  }
  return total / runs;
}

const workloads = {
  W1_commits_then_save: () => time(3, () => null, () => { A.save(written(1)); }),
  W2_load: () => time(5, () => A.save(written(1)), (saved) => { A.getHeads(A.load(saved)); }),
  W3_apply_changes: () => time(5, () => A.getAllChanges(written(2)), (changes) => {
    const [doc] = A.applyChanges(A.init({ actor: actor(3) }), changes);
    A.getHeads(doc);
  }),
  W5_read_as_of: () => time(200, () => {
    const doc = A.load(A.save(written(1)));
    const hash = A.decodeChange(A.getAllChanges(doc)[COMMITS / 2 - 1]).hash;
    return { doc, heads: [hash] };
  }, ({ doc, heads }) => {
    const value = A.view(doc, heads).value;
    let fields = 0;
    for (const key of Object.keys(value)) fields += value[key] !== undefined ? 1 : 0;
    if (fields !== 5) throw new Error("unexpected value");
  }),
};

if (process.argv[2] === "--list") {
  console.log(Object.keys(workloads).join("\n"));
  process.exit(0);
}
const only = process.argv[2];
const results = {};
for (const [name, run] of Object.entries(workloads)) {
  if (!only || only === name) results[name] = run();
}
console.log(JSON.stringify(results));
