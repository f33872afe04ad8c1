// Seeded random editing by several actors, mirrored on our engine and on the reference: every
// change must hash the same on both sides, and merged states must agree in heads and value.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import * as A from "@automerge/automerge";
import { Driver, tagged, canonical, applyToReference, fromHex, toHex } from "./driver.mjs";

const SCENARIOS = Number(process.env.CRDT_RANDOM_SCENARIOS ?? 300);
const FIRST_SEED = Number(process.env.CRDT_RANDOM_SEED ?? 1);

const driver = new Driver();
after(() => driver.close());

function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)] };
}

// Objects of the document as seen through a change callback's proxy.
function objects(d) {
  const out = [];
  const walk = (node, path, type) => {
    out.push({ node, path, type });
    const entries = type === "map" ? Object.keys(node).map((k) => [k, node[k]]) : type === "list" ? [...node.entries()] : [];
    for (const [k, v] of entries) {
      const step = type === "list" ? Number(k) : k;
      if (typeof v === "string") out.push({ node: v, path: [...path, step], type: "text" });
      else if (Array.isArray(v)) walk(v, [...path, step], "list");
      else if (v && typeof v === "object" && v.constructor === Object) walk(v, [...path, step], "map");
    }
  };
  walk(d, [], "map");
  return out;
}

function scalar(r, { inList }) {
  const kinds = ["int", "f64", "str", "bool", "null", "bytes", "ts", "counter"];
  if (!inList) kinds.push("uint", "negative");
  switch (r.pick(kinds)) {
    case "int": return { int: String(1 + r.int(100)) };
    case "negative": return { int: String(-r.int(100)) };
    case "uint": return { uint: String(r.int(1000)) };
    case "f64": return { f64: r.int(100) + 0.5 };
    case "str": return { str: r.pick(["", "a", "b", "héllo"]) };
    case "bool": return r.next() < 0.5;
    case "null": return null;
    case "bytes": return { bytes: r.pick(["", "00", "0102ff"]) };
    case "ts": return { ts: String(r.int(2e12)) };
    default: return { counter: String(r.int(10)) };
  }
}

function newObject(r) {
  switch (r.int(3)) {
    case 0: {
      const map = {};
      for (let i = r.int(3); i > 0; i--) map[r.pick(["x", "y", "z"])] = { int: String(1 + r.int(9)) };
      return { map };
    }
    case 1: return { list: Array.from({ length: r.int(3) }, () => ({ int: String(1 + r.int(9)) })) };
    default: return { newText: r.pick(["", "ab", "xyz"]) };
  }
}

const isCounter = (v) => v instanceof A.Counter;

// One random op on the live proxy `d`; returns it (already applied to the reference) or null.
function randomOp(r, d) {
  const target = r.pick(objects(d));
  const { node, path, type } = target;
  if (type === "map") {
    const keys = Object.keys(node);
    const counters = keys.filter((k) => isCounter(node[k]));
    const roll = r.int(8);
    if (roll < 4) return { op: "put", path, key: r.pick(["a", "b", "c", "d"]), value: scalar(r, { inList: false }) };
    if (roll < 6) return { op: "put", path, key: r.pick(["a", "b", "o", "p"]), value: newObject(r) };
    if (roll < 7 && keys.length) return { op: "delete", path, key: r.pick(keys) };
    if (counters.length) return { op: "inc", path, key: r.pick(counters), by: r.int(11) - 5 };
    return null;
  }
  if (type === "list") {
    const length = node.length;
    const roll = r.int(8);
    if (roll < 3) return { op: "insert", path, index: r.int(length + 1), value: scalar(r, { inList: true }) };
    if (roll < 4) return { op: "insert", path, index: r.int(length + 1), value: newObject(r) };
    if (roll < 5 && length) return { op: "put", path, index: r.int(length), value: scalar(r, { inList: true }) };
    if (roll < 7 && length) return { op: "delete", path, index: r.int(length) };
    const counters = [...node.keys()].filter((i) => isCounter(node[i]));
    if (counters.length) return { op: "inc", path, index: r.pick(counters), by: 1 + r.int(5) };
    return null;
  }
  const length = node.length;
  const index = r.int(length + 1);
  return { op: "splice", path, index, del: r.int(Math.min(3, length - index) + 1), text: r.pick(["", "q", "é€", "xy"]) };
}

async function sameState(pair, label) {
  const heads = (await driver.call({ cmd: "heads", id: pair.id })).heads;
  assert.deepEqual(heads, [...A.getHeads(pair.ref)].sort(), `${label}: heads`);
  const value = canonical((await driver.call({ cmd: "value", id: pair.id })).value);
  assert.deepEqual(value, tagged(A.toJS(pair.ref)), `${label}: value`);
}

async function scenario(seed) {
  const r = random(seed);
  const actors = Array.from({ length: 2 + r.int(2) }, () => Array.from({ length: 4 }, () => r.int(256).toString(16).padStart(2, "0")).join(""));
  const pairs = [];
  for (const actor of actors) pairs.push({ id: (await driver.call({ cmd: "create", actor })).id, ref: A.init({ actor }) });
  const steps = 6 + r.int(15);
  for (let step = 1; step <= steps; step++) {
    const pair = r.pick(pairs);
    if (r.next() < 0.3) {
      const other = r.pick(pairs);
      if (other === pair) continue;
      pair.ref = A.merge(pair.ref, other.ref);
      await driver.call({ cmd: "merge", id: pair.id, other: other.id });
      continue;
    }
    const ops = [];
    const before = A.getHeads(pair.ref).join();
    pair.ref = A.change(pair.ref, { time: step }, (d) => {
      for (let i = 1 + r.int(4); i > 0; i--) {
        const op = randomOp(r, d);
        if (!op) continue;
        applyToReference(d, op);
        ops.push(op);
      }
    });
    const refHash = A.getHeads(pair.ref).join() === before ? null : A.decodeChange(A.getLastLocalChange(pair.ref)).hash;
    const ours = await driver.call({ cmd: "change", id: pair.id, ops, time: step });
    if (ours.hash !== refHash) {
      const ourChange = (await driver.call({ cmd: "changes", id: pair.id })).changes.at(-1);
      const detail = ours.hash && JSON.stringify(A.decodeChange(fromHex(ourChange)));
      const refDetail = refHash && JSON.stringify(A.decodeChange(A.getLastLocalChange(pair.ref)));
      assert.fail(`seed ${seed} step ${step}: change hash for ops ${JSON.stringify(ops)}\nours ${detail}\nref  ${refDetail}`);
    }
  }
  for (const [i, pair] of pairs.entries()) await sameState(pair, `seed ${seed} actor ${i}`);

  // Everything merged into the first actor, on both sides.
  const [first, ...rest] = pairs;
  for (const other of rest) {
    first.ref = A.merge(first.ref, other.ref);
    await driver.call({ cmd: "merge", id: first.id, other: other.id });
  }
  await sameState(first, `seed ${seed} merged`);

  // Each side loads the other's saved document.
  const ours = fromHex((await driver.call({ cmd: "save", id: first.id })).bytes);
  const loaded = A.load(ours);
  assert.deepEqual([...A.getHeads(loaded)].sort(), [...A.getHeads(first.ref)].sort(), `seed ${seed}: reference loads ours`);
  assert.deepEqual(tagged(A.toJS(loaded)), tagged(A.toJS(first.ref)), `seed ${seed}: reference loads ours`);
  const theirs = (await driver.call({ cmd: "load", bytes: toHex(A.save(first.ref)) })).id;
  await sameState({ id: theirs, ref: first.ref }, `seed ${seed}: ours loads the reference's`);

  // The reference's changes in a shuffled order, one block, give the same document.
  const changes = A.getAllChanges(first.ref).map(toHex);
  for (let i = changes.length - 1; i > 0; i--) {
    const j = r.int(i + 1);
    [changes[i], changes[j]] = [changes[j], changes[i]];
  }
  const applied = (await driver.call({ cmd: "create", actor: "ffff" })).id;
  await driver.call({ cmd: "apply", id: applied, changes });
  await sameState({ id: applied, ref: first.ref }, `seed ${seed}: shuffled changes`);

  for (const id of [...pairs.map((p) => p.id), theirs, applied]) await driver.call({ cmd: "free", id });
}

test(`${SCENARIOS} random multi-actor scenarios match the reference`, async () => {
  for (let seed = FIRST_SEED; seed < FIRST_SEED + SCENARIOS; seed++) await scenario(seed);
});
