// The workloads of bench/crdt_sequence_bench.cpp on the reference implementation, each through
// its engine handle (the wasm document under the JavaScript layer: its fastest path) and, with
// the suffix "_js", through its JavaScript layer. Prints one JSON object: workload name ->
// milliseconds per run; with a workload name as argument runs only that one, with --list
// prints the names.
//
// With CRDT_OURS_TRACE naming a file our engine saved (the whole trace, one change per
// keystroke), checks that the reference loads it with the heads and text it makes itself;
// with CRDT_REFERENCE_TRACE naming a file, writes its own save of that document there.
import * as A from "@automerge/automerge";
import { readFileSync, writeFileSync } from "node:fs";
import { editingTrace, TRACE_EDITS } from "./editing_trace.mjs";

const TIME = 1700000000;
const ACTOR = "01".repeat(16);
const ARRAY_ITEMS = 100000;
const trace = editingTrace();

const handle = () => A.getBackend(A.init({ actor: ACTOR }));

function typed(edits) {
  const h = handle();
  const text = h.putObject("_root", "text", "");
  h.commit(null, TIME);
  for (let i = 0; i < edits; i++) {
    const [position, del, char] = trace[i];
    h.splice(text, position, del, char);
    h.commit(null, TIME);
  }
  return h;
}

function typedInOneTransaction() {
  const h = handle();
  const text = h.putObject("_root", "text", "");
  for (const [position, del, char] of trace) h.splice(text, position, del, char);
  h.commit(null, TIME);
  return h;
}

function typedJs(edits) {
  let doc = A.change(A.init({ actor: ACTOR }), { time: TIME }, (d) => { d.text = ""; });
  for (let i = 0; i < edits; i++) {
    const [position, del, char] = trace[i];
    doc = A.change(doc, { time: TIME }, (d) => A.splice(d, ["text"], position, del, char));
  }
  return doc;
}

function typedInOneTransactionJs() {
  return A.change(A.init({ actor: ACTOR }), { time: TIME }, (d) => {
    d.text = "";
    for (const [position, del, char] of trace) A.splice(d, ["text"], position, del, char);
  });
}

const loadHandle = (bytes) => {
  const h = A.getBackend(A.init());
  h.loadIncremental(bytes);
  return h;
};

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

const items = () => Array.from({ length: ARRAY_ITEMS }, (_, i) => i);
const lengths = { "32k": 32472, "65k": 64944, "130k": 129889, "260k": TRACE_EDITS };

const workloads = {};
for (const [label, edits] of Object.entries(lengths)) {
  workloads[`trace_changes_${label}`] = () => time(1, () => null, () => typed(edits).getHeads());
  workloads[`trace_changes_${label}_js`] = () => time(1, () => null, () => A.getHeads(typedJs(edits)));
}
Object.assign(workloads, {
  trace_one_transaction: () => time(1, () => null, () => typedInOneTransaction().getHeads()),
  trace_one_transaction_js: () => time(1, () => null, () => A.getHeads(typedInOneTransactionJs())),
  save_trace_changes: () => time(3, () => loadHandle(typed(TRACE_EDITS).save()), (h) => h.save()),
  save_trace_changes_js: () => time(3, () => A.load(typed(TRACE_EDITS).save()), (doc) => A.save(doc)),
  load_trace_changes: () => time(3, () => typed(TRACE_EDITS).save(), (bytes) => loadHandle(bytes).getHeads()),
  load_trace_changes_js: () => time(3, () => typed(TRACE_EDITS).save(), (bytes) => A.getHeads(A.load(bytes))),
  load_trace_one_change: () => time(3, () => typedInOneTransaction().save(), (bytes) => loadHandle(bytes).getHeads()),
  load_trace_one_change_js: () => time(3, () => typedInOneTransaction().save(), (bytes) => A.getHeads(A.load(bytes))),
  array_100k_write: () => time(3, items, (values) => {
    const h = handle();
    h.putObject("_root", "value", values);
    h.commit(null, TIME);
  }),
  array_100k_write_js: () => time(3, items, (values) => {
    A.change(A.init({ actor: ACTOR }), { time: TIME }, (d) => { d.value = values; });
  }),
  array_100k_read: () => time(3, () => {
    const h = handle();
    const list = h.putObject("_root", "value", items());
    h.commit(null, TIME);
    return { h, list };
  }, ({ h, list }) => {
    if (h.materialize(list).length !== ARRAY_ITEMS) throw new Error("wrong array");
  }),
  array_100k_read_js: () => time(3, () => A.change(A.init({ actor: ACTOR }), (d) => { d.value = items(); }), (doc) => {
    if (A.toJS(doc).value.length !== ARRAY_ITEMS) throw new Error("wrong array");
  }),
});

function crossCheck() {
  const ours = process.env.CRDT_OURS_TRACE, theirs = process.env.CRDT_REFERENCE_TRACE;
  if (!ours && !theirs) return {};
  const mine = typed(TRACE_EDITS);
  const text = mine.text(mine.getWithType("_root", "text")[1]);
  const out = {};
  if (theirs) writeFileSync(theirs, mine.save());
  if (ours) {
    const loaded = loadHandle(new Uint8Array(readFileSync(ours)));
    const sameHeads = loaded.getHeads().sort().join() === mine.getHeads().sort().join();
    const sameText = loaded.text(loaded.getWithType("_root", "text")[1]) === text;
    out.trace_check_reference_loads_ours = sameHeads && sameText ? 1 : 0;
  }
  return out;
}

if (process.argv[2] === "--list") {
  console.log(Object.keys(workloads).join("\n"));
  process.exit(0);
}
const only = process.argv[2];
const results = {};
for (const [name, run] of Object.entries(workloads)) {
  if (!only || only === name) results[name] = run();
}
if (!only || only === "--check") Object.assign(results, crossCheck());
console.log(JSON.stringify(results));
