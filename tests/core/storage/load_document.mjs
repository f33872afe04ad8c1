// Loads one document file with the reference implementation and prints what it holds as one
// JSON line: the root "value", the heads and the number of changes.
import { readFileSync } from 'node:fs';
import * as Automerge from '@automerge/automerge';

const doc = Automerge.load(new Uint8Array(readFileSync(process.argv[2])));
process.stdout.write(JSON.stringify({
  value: doc.value,
  heads: Automerge.getHeads(doc),
  changes: Automerge.getAllChanges(doc).length,
}));
