// Documents and changes written by our engine and by the reference must be interchangeable.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import * as A from "@automerge/automerge";
import { Driver, tagged, canonical, changeBoth, fromHex, toHex } from "./driver.mjs";

const driver = new Driver();
after(() => driver.close());

async function pairFor(actor) {
  const { id } = await driver.call({ cmd: "create", actor });
  return { id, ref: A.init({ actor }) };
}

async function oursValue(id, heads) {
  const reply = await driver.call(heads ? { cmd: "value", id, heads } : { cmd: "value", id });
  return canonical(reply.value);
}

// Both sides hold the same history: same heads, same value, and each loads the other's save.
async function assertSame(pair) {
  const ourHeads = (await driver.call({ cmd: "heads", id: pair.id })).heads;
  assert.deepEqual(ourHeads, [...A.getHeads(pair.ref)].sort());
  assert.deepEqual(await oursValue(pair.id), tagged(A.toJS(pair.ref)));

  const ourSave = fromHex((await driver.call({ cmd: "save", id: pair.id })).bytes);
  const loadedByRef = A.load(ourSave);
  assert.deepEqual([...A.getHeads(loadedByRef)].sort(), ourHeads);
  assert.deepEqual(tagged(A.toJS(loadedByRef)), tagged(A.toJS(pair.ref)));

  const { id } = await driver.call({ cmd: "load", bytes: toHex(A.save(pair.ref)) });
  assert.deepEqual((await driver.call({ cmd: "heads", id })).heads, ourHeads);
  assert.deepEqual(await oursValue(id), tagged(A.toJS(pair.ref)));
  await driver.call({ cmd: "free", id });
}

const everyKind = [
  { op: "put", path: [], key: "int", value: { int: "-42" } },
  { op: "put", path: [], key: "uint", value: { uint: "7" } },
  { op: "put", path: [], key: "f64", value: { f64: 2.5 } },
  { op: "put", path: [], key: "yes", value: true },
  { op: "put", path: [], key: "no", value: false },
  { op: "put", path: [], key: "nothing", value: null },
  { op: "put", path: [], key: "bytes", value: { bytes: "010203" } },
  { op: "put", path: [], key: "when", value: { ts: "1234567890123" } },
  { op: "put", path: [], key: "count", value: { counter: "5" } },
  { op: "put", path: [], key: "s", value: { str: "plain" } },
  { op: "put", path: [], key: "é€", value: { str: "ünïcödé" } },
  { op: "put", path: [], key: "text", value: { newText: "hello world" } },
  { op: "put", path: [], key: "nested", value: { map: { a: { list: [{ int: "1" }, { map: { deep: { str: "x" } } }, { list: [] }] } } } },
];

test("documents with every kind of value interchange both ways, with identical change hashes", async () => {
  const pair = await pairFor("aabbccdd");
  const hashes = await changeBoth(driver, pair, everyKind, 1700000000);
  assert.equal(hashes.ours, hashes.ref);
  const edits = [
    { op: "inc", path: [], key: "count", by: 3 },
    { op: "inc", path: [], key: "count", by: -1 },
    { op: "delete", path: [], key: "no" },
    { op: "splice", path: ["text"], index: 5, del: 6, text: ", brave new wörld" },
    { op: "insert", path: ["nested", "a"], index: 1, value: { int: "9" } },
    { op: "put", path: ["nested", "a"], index: 0, value: { f64: 0.25 } },
    { op: "delete", path: ["nested", "a"], index: 2 },
    { op: "insert", path: ["nested", "a"], index: 0, value: { newText: "t" } },
  ];
  const second = await changeBoth(driver, pair, edits, 1700000001);
  assert.equal(second.ours, second.ref);
  await assertSame(pair);
});

test("concurrent conflicting writes resolve the same way on both sides", async () => {
  const base = await pairFor("0a0a");
  await changeBoth(driver, base, [
    { op: "put", path: [], key: "list", value: { list: [{ int: "1" }, { int: "2" }] } },
    { op: "put", path: [], key: "text", value: { newText: "abc" } },
    { op: "put", path: [], key: "count", value: { counter: "0" } },
    { op: "put", path: [], key: "key", value: { str: "base" } },
  ], 1);
  const forks = [];
  for (const actor of ["0b0b", "0c0c"]) {
    const { id } = await driver.call({ cmd: "fork", id: base.id, actor });
    forks.push({ id, ref: A.clone(base.ref, { actor }) });
  }
  for (const [i, pair] of [base, ...forks].entries()) {
    const r = await changeBoth(driver, pair, [
      { op: "put", path: [], key: "key", value: { str: `writer ${i}` } },
      { op: "insert", path: ["list"], index: 1, value: { int: String(10 + i) } },
      { op: "inc", path: [], key: "count", by: i + 1 },
      { op: "splice", path: ["text"], index: 1, del: 1, text: `${i}${i}` },
      { op: "put", path: [], key: `only${i}`, value: { map: { v: { int: String(i + 1) } } } },
      ...(i === 1 ? [{ op: "delete", path: ["list"], index: 0 }] : []),
    ], 2);
    assert.equal(r.ours, r.ref);
  }
  for (const other of forks) {
    await driver.call({ cmd: "merge", id: base.id, other: other.id });
    base.ref = A.merge(base.ref, other.ref);
  }
  await assertSame(base);
  // A write on top of the conflict supersedes every conflicting value.
  const r = await changeBoth(driver, base, [{ op: "put", path: [], key: "key", value: { int: "1" } }], 3);
  assert.equal(r.ours, r.ref);
  await assertSame(base);
});

test("a long history interchanges and reads as of old heads", async () => {
  const pair = await pairFor("1234");
  const headsAt = [];
  for (let i = 0; i < 1500; i++) {
    const ops = [{ op: "put", path: [], key: "value", value: { map: { n: { int: String(i + 1) }, half: { f64: i + 0.5 }, s: { str: `v${i}` } } } }];
    if (i % 7 === 0) ops.push({ op: "put", path: [], key: `k${i % 50}`, value: { int: String(i) } });
    const r = await changeBoth(driver, pair, ops, 1000 + i);
    assert.equal(r.ours, r.ref);
    if (i % 300 === 0) headsAt.push(A.getHeads(pair.ref));
  }
  await assertSame(pair);
  for (const heads of headsAt) {
    assert.deepEqual(await oursValue(pair.id, heads), tagged(A.toJS(A.view(pair.ref, heads))));
  }
});

test("changes exported by either side apply on the other in any order", async () => {
  const writer = await pairFor("77");
  for (let i = 0; i < 30; i++) {
    await changeBoth(driver, writer, [
      { op: "put", path: [], key: `k${i % 5}`, value: { int: String(i) } },
      ...(i === 0 ? [{ op: "put", path: [], key: "list", value: { list: [] } }] : []),
      { op: "insert", path: ["list"], index: 0, value: { int: String(i + 1) } },
    ], i);
  }
  const refChanges = A.getAllChanges(writer.ref).map(toHex);
  const ourChanges = (await driver.call({ cmd: "changes", id: writer.id })).changes;
  assert.deepEqual(ourChanges, refChanges);

  const orders = [
    [...refChanges].reverse(),
    refChanges.map((c, i) => [c, (i * 7919) % 31]).sort((a, b) => a[1] - b[1]).map((x) => x[0]),
  ];
  for (const order of orders) {
    // Ours applies the reference's changes in one block, and one by one.
    const { id } = await driver.call({ cmd: "create", actor: "99" });
    await driver.call({ cmd: "apply", id, changes: order });
    assert.deepEqual((await driver.call({ cmd: "heads", id })).heads, [...A.getHeads(writer.ref)].sort());
    assert.deepEqual(await oursValue(id), tagged(A.toJS(writer.ref)));
    const single = (await driver.call({ cmd: "create", actor: "98" })).id;
    for (const change of order) await driver.call({ cmd: "apply", id: single, changes: [change, change] });
    assert.deepEqual(await oursValue(single), tagged(A.toJS(writer.ref)));
    // The reference applies ours.
    let ref = A.init({ actor: "97" });
    for (const change of order) [ref] = A.applyChanges(ref, [fromHex(change)]);
    assert.deepEqual(tagged(A.toJS(ref)), await oursValue(writer.id));
  }
});

test("a document holding only changes that wait for dependencies saves them and reloads", async () => {
  const writer = await pairFor("55");
  for (let i = 0; i < 3; i++) await changeBoth(driver, writer, [{ op: "put", path: [], key: "x", value: { int: String(i) } }], i);
  const changes = A.getAllChanges(writer.ref).map(toHex);
  const { id } = await driver.call({ cmd: "create", actor: "56" });
  await driver.call({ cmd: "apply", id, changes: [changes[2]] });
  assert.deepEqual((await driver.call({ cmd: "heads", id })).heads, []);
  assert.deepEqual((await driver.call({ cmd: "missingDeps", id })).missing, [A.decodeChange(fromHex(changes[1])).hash]);
  const saved = fromHex((await driver.call({ cmd: "save", id })).bytes);
  assert.deepEqual(A.getHeads(A.load(saved)), []);
  await driver.call({ cmd: "apply", id, changes: [changes[1], changes[0]] });
  assert.deepEqual((await driver.call({ cmd: "heads", id })).heads, A.getHeads(writer.ref));
});

test("a document with marks and many keys loads with the reference's heads and saves back for it", async () => {
  let doc = A.change(A.init({ actor: "5151" }), { time: 1 }, (d) => {
    d.text = "the quick brown fox";
    for (let i = 0; i < 40; i++) d[`key ${i % 7} ${i}`] = i;
  });
  doc = A.change(doc, { time: 2 }, (d) => {
    A.mark(d, ["text"], { start: 4, end: 9, expand: "both" }, "bold", true);
    A.mark(d, ["text"], { start: 0, end: 3, expand: "none" }, "link", "https://example.com/a-long-enough-url");
    A.splice(d, ["text"], 10, 5, "red");
    delete d["key 3 10"];
  });
  const { id } = await driver.call({ cmd: "load", bytes: toHex(A.save(doc)) });
  assert.deepEqual((await driver.call({ cmd: "heads", id })).heads, [...A.getHeads(doc)].sort());
  assert.deepEqual(await oursValue(id), tagged(A.toJS(doc)));
  const back = A.load(fromHex((await driver.call({ cmd: "save", id })).bytes));
  assert.deepEqual([...A.getHeads(back)].sort(), [...A.getHeads(doc)].sort());
  assert.deepEqual(A.marks(back, ["text"]), A.marks(doc, ["text"]));
  await driver.call({ cmd: "free", id });
});

// A whole document in one change: its ops are loaded straight into place (several lists and
// texts side by side, elements overwritten and deleted, marks, a counter and its increments).
test("a one-change document with nested objects, marks and deletions loads both ways", async () => {
  const doc = A.change(A.init({ actor: "7171" }), { time: 3 }, (d) => {
    for (let i = 0; i < 300; i++) d[`key ${i % 13} ${i}`] = i % 5 === 0 ? `value ${i}` : i;
    for (let i = 0; i < 300; i += 7) delete d[`key ${i % 13} ${i}`];
    d.text = "x".repeat(200);
    A.splice(d, ["text"], 10, 150, "a much shorter middle");
    A.mark(d, ["text"], { start: 2, end: 20, expand: "after" }, "bold", true);
    d.items = [];
    for (let i = 1; i <= 500; i++) d.items.insertAt(i % 3 === 0 ? 0 : d.items.length, i);
    for (let i = 0; i < 100; i++) d.items.deleteAt(i * 3);
    for (let i = 0; i < 20; i++) d.items[i * 5] = `overwritten ${i}`;
    d.nested = { lists: [[1, 2, 3], [], [{ deep: "text in a list" }]], note: "inner" };
    d.nested.lists[0].deleteAt(1);
    d.nested.lists[2][0].deep = "changed";
    d.count = new A.Counter(10);
    d.count.increment(5);
    d.count.increment(-2);
  });
  assert.equal(A.getAllChanges(doc).length, 1);
  const saved = A.save(doc);
  const { id } = await driver.call({ cmd: "load", bytes: toHex(saved), actor: "8181" });
  assert.deepEqual((await driver.call({ cmd: "heads", id })).heads, [...A.getHeads(doc)].sort());
  assert.deepEqual(await oursValue(id), tagged(A.toJS(doc)));
  const loadedByRef = A.load(fromHex((await driver.call({ cmd: "save", id })).bytes));
  assert.deepEqual([...A.getHeads(loadedByRef)].sort(), [...A.getHeads(doc)].sort());
  assert.deepEqual(tagged(A.toJS(loadedByRef)), tagged(A.toJS(doc)));
  assert.deepEqual(A.marks(loadedByRef, ["text"]), A.marks(doc, ["text"]));

  // Edits in the middle of the loaded sequences land where the reference puts them.
  const pair = { id, ref: A.load(saved, { actor: "8181" }) };
  await changeBoth(driver, pair, [
    { op: "insert", path: ["items"], index: 150, value: { str: "inserted" } },
    { op: "delete", path: ["items"], index: 3 },
    { op: "splice", path: ["text"], index: 15, del: 4, text: "typed" },
    { op: "insert", path: ["nested", "lists", 1], index: 0, value: { int: "9" } },
    { op: "inc", path: [], key: "count", by: 4 },
  ], 4);
  await assertSame(pair);
  await driver.call({ cmd: "free", id });
});
