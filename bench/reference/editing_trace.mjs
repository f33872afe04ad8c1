// The editing trace of bench/EditingTrace.h, edit for edit (same generator, same rules).
export const TRACE_EDITS = 259778;

function traceRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1) >>> 0;
    t = (t ^ (t + Math.imul(t ^ (t >>> 7), t | 61))) >>> 0;
    return (t ^ (t >>> 14)) >>> 0;
  };
}

// Each edit is [position, deleteCount, typed ("" = none)].
export function editingTrace(edits = TRACE_EDITS, seed = 23) {
  const letters = "etaoinshrdlucmfwypvbgkjqxz     ";
  const next = traceRandom(seed);
  const trace = [];
  let length = 0, cursor = 0;
  while (trace.length < edits) {
    if (next() % 100 < 3) cursor = next() % (length + 1);
    if (next() % 100 < 12 && cursor > 0) {
      cursor--;
      length--;
      trace.push([cursor, 1, ""]);
    } else {
      trace.push([cursor, 0, letters[next() % letters.length]]);
      cursor++;
      length++;
    }
  }
  return trace;
}
