// Talks to the crdt_driver program (our engine) and mirrors the same edits on the reference.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as A from "@automerge/automerge";

export class Driver {
  constructor() {
    const path = process.env.CRDT_DRIVER;
    if (!path) throw new Error("CRDT_DRIVER must name the crdt_driver program");
    this.child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on("line", (line) => this.waiting.shift()(JSON.parse(line)));
  }
  send(request) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(JSON.stringify(request) + "\n");
    });
  }
  async call(request) {
    const reply = await this.send(request);
    if (!reply.ok) throw new Error(`driver ${request.cmd}: ${reply.crdtError ?? reply.error}`);
    return reply;
  }
  close() {
    this.child.stdin.end();
  }
}

export const toHex = (bytes) => Buffer.from(bytes).toString("hex");
export const fromHex = (hex) => new Uint8Array(Buffer.from(hex, "hex"));

// The reference's value in the tagged form the driver prints.
export function tagged(value) {
  if (value === null) return null;
  if (typeof value === "boolean") return value;
  if (typeof value === "bigint") return { uint: value.toString() };
  if (typeof value === "number") return Number.isInteger(value) ? { int: String(value) } : { f64: value };
  if (typeof value === "string") return { text: value };
  if (value instanceof A.Counter) return { counter: String(value.value) };
  if (value instanceof Date) return { ts: String(value.getTime()) };
  if (value instanceof Uint8Array) return { bytes: toHex(value) };
  if (A.isImmutableString?.(value) || value?.constructor?.name === "ImmutableString") return { str: value.val };
  if (Array.isArray(value)) return value.map(tagged);
  const out = {};
  for (const key of Object.keys(value).sort()) out[key] = tagged(value[key]);
  return out;
}

// Sorts map keys so the two sides compare equal regardless of key order.
export function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === "object") {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = canonical(value[key]);
    return out;
  }
  return value;
}

// A scalar or new object in tagged form, as the reference takes it.
export function toReference(value) {
  if (value === null || typeof value === "boolean") return value;
  if ("int" in value) return Number(value.int);
  if ("uint" in value) return new A.Uint(Number(value.uint));
  if ("f64" in value) return value.f64;
  if ("str" in value) return new A.ImmutableString(value.str);
  if ("bytes" in value) return fromHex(value.bytes);
  if ("counter" in value) return new A.Counter(Number(value.counter));
  if ("ts" in value) return new Date(Number(value.ts));
  if ("newText" in value) return value.newText;
  if ("map" in value) {
    const out = {};
    for (const [k, v] of Object.entries(value.map)) out[k] = toReference(v);
    return out;
  }
  if ("list" in value) return value.list.map(toReference);
  throw new Error("unknown value " + JSON.stringify(value));
}

function at(d, path) {
  let o = d;
  for (const step of path) o = o[step];
  return o;
}

// Applies one op (the driver's format) inside a reference change callback.
export function applyToReference(d, op) {
  const o = at(d, op.path);
  switch (op.op) {
    case "put":
      if ("key" in op) o[op.key] = toReference(op.value);
      else o[op.index] = toReference(op.value);
      break;
    case "insert":
      o.insertAt(op.index, toReference(op.value));
      break;
    case "delete":
      if ("key" in op) delete o[op.key];
      else o.deleteAt(op.index);
      break;
    case "inc":
      if ("key" in op) o[op.key].increment(op.by);
      else o[op.index].increment(op.by);
      break;
    case "splice":
      A.splice(d, op.path, op.index, op.del, op.text);
      break;
    default:
      throw new Error("unknown op " + op.op);
  }
}

// One change made the same way on both sides; returns the hashes each side produced.
export async function changeBoth(driver, pair, ops, time) {
  const before = A.getHeads(pair.ref).join();
  pair.ref = A.change(pair.ref, { time }, (d) => {
    for (const op of ops) applyToReference(d, op);
  });
  const after = A.getHeads(pair.ref);
  const refHash = after.join() === before ? null : A.getLastLocalChange(pair.ref) && A.decodeChange(A.getLastLocalChange(pair.ref)).hash;
  const ours = await driver.call({ cmd: "change", id: pair.id, ops, time });
  return { ref: refHash, ours: ours.hash };
}
