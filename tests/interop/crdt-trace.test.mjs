// The editing trace of the benchmarks, shortened to 20,000 keystrokes, typed on both sides:
// one change per keystroke and all in one change must give the same heads and text, each side
// must load the other's saved document, and ours may be no larger.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import * as A from "@automerge/automerge";
import { Driver, fromHex, toHex } from "./driver.mjs";
import { editingTrace } from "../../bench/reference/editing_trace.mjs";

const EDITS = 20000;
const TIME = 1700000000;
const ACTOR = "01".repeat(16);
const trace = editingTrace(EDITS);

const driver = new Driver();
after(() => driver.close());

// The reference's engine handle with the text typed either way.
function referenceTyped(perKeystroke) {
  const h = A.getBackend(A.init({ actor: ACTOR }));
  const text = h.putObject("_root", "text", "");
  if (perKeystroke) h.commit(null, TIME);
  for (const [index, del, char] of trace) {
    h.splice(text, index, del, char);
    if (perKeystroke) h.commit(null, TIME);
  }
  if (!perKeystroke) h.commit(null, TIME);
  return h;
}

async function oursTyped(perKeystroke) {
  const { id } = await driver.call({ cmd: "create", actor: ACTOR });
  const create = { op: "put", path: [], key: "text", value: { newText: "" } };
  if (perKeystroke) {
    await driver.call({ cmd: "change", id, ops: [create], time: TIME });
    await driver.call({ cmd: "type", id, path: ["text"], edits: trace, time: TIME });
  } else {
    const ops = [create, ...trace.map(([index, del, text]) => ({ op: "splice", path: ["text"], index, del, text }))];
    await driver.call({ cmd: "change", id, ops, time: TIME });
  }
  return id;
}

const textOf = (h) => h.text(h.getWithType("_root", "text")[1]);
const sorted = (heads) => [...heads].sort();

for (const perKeystroke of [true, false]) {
  test(`the trace ${perKeystroke ? "one change per keystroke" : "in one change"} matches the reference`, async () => {
    const reference = referenceTyped(perKeystroke);
    const ours = await oursTyped(perKeystroke);
    assert.deepEqual((await driver.call({ cmd: "heads", id: ours })).heads, sorted(reference.getHeads()));
    const value = (await driver.call({ cmd: "value", id: ours })).value;
    assert.equal(value.text.text, textOf(reference));

    const ourSave = fromHex((await driver.call({ cmd: "save", id: ours })).bytes);
    const referenceSave = reference.save();
    assert.ok(ourSave.length <= referenceSave.length,
      `our save (${ourSave.length} bytes) is no larger than the reference's (${referenceSave.length})`);
    const loadedByReference = A.getBackend(A.init());
    loadedByReference.loadIncremental(ourSave);
    assert.deepEqual(sorted(loadedByReference.getHeads()), sorted(reference.getHeads()), "the reference loads ours");
    assert.equal(textOf(loadedByReference), textOf(reference), "the reference loads ours");

    const { id: loaded } = await driver.call({ cmd: "load", bytes: toHex(referenceSave) });
    assert.deepEqual((await driver.call({ cmd: "heads", id: loaded })).heads, sorted(reference.getHeads()), "ours loads the reference's");
    assert.equal((await driver.call({ cmd: "value", id: loaded })).value.text.text, textOf(reference), "ours loads the reference's");
    for (const id of [ours, loaded]) await driver.call({ cmd: "free", id });
  });
}
