'use strict';
// A store too large for one frame: the relay spreads what it sends over frames below 8 MiB,
// in the exchange with a fresh device and in the live updates of a connected one.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startServer, tokenFor, temporaryDirectory, Device, waitUntil } = require('./helpers');

const FRAME_LIMIT = 8 * 1024 * 1024;
const KEYS = 10;
// Random bytes do not shrink when the documents are compressed: 10 values make 10 MiB.
const values = Array.from({ length: KEYS }, () => new Uint8Array(crypto.randomBytes(1024 * 1024)));
const sameBytes = (a, b) => a instanceof Uint8Array && Buffer.from(a).equals(Buffer.from(b));

for (const liveMode of ['changes', 'incremental', 'documents']) {
  test(`10 MiB of documents reach a live and a fresh device in frames below 8 MiB (live as ${liveMode})`, async () => {
    const server = await startServer({ data: temporaryDirectory(), liveMode });
    try {
      const { token } = await tokenFor(server.authUrl, 'lars@example.org');
      const writer = new Device('writer');
      const live = new Device('live');
      for (const device of [writer, live]) {
        await device.connect(server.relayUrl, { token });
        await device.sync('big');
      }
      const keys = values.map((_, i) => `doc-${i}`);
      keys.forEach((key, i) => writer.write('big', key, values[i]));
      writer.send({ type: 'changes', store: 'big', changes: writer.syncMessages('big', keys) });
      await waitUntil(() => keys.every((key, i) => sameBytes(live.value('big', key), values[i])), 'live device has every document', 60000);

      const fresh = new Device('fresh');
      await fresh.connect(server.relayUrl, { token });
      await fresh.sync('big');
      await waitUntil(() => keys.every((key, i) => sameBytes(fresh.value('big', key), values[i])), 'fresh device has every document', 60000);

      for (const device of [live, fresh]) {
        assert.ok(device.frameSizes.every((size) => size < FRAME_LIMIT), `${device.name}: ${device.frameSizes}`);
        const carrying = device.received.filter((m) => m.store === 'big' && (m.changes ?? m.documents)?.length > 0);
        assert.ok(carrying.length >= 2, `${device.name}: the documents came in several frames`);
      }
      for (const device of [writer, live, fresh]) await device.disconnect();
    } finally {
      await server.stop();
    }
  });
}
