'use strict';
// How the relay writes its data: in batches after a frame, durable before it is confirmed,
// and readable again after a crash that damaged state.json.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, tokenFor, temporaryDirectory, Device, waitUntil } = require('./helpers');

async function signedInDevice(server, name, email = 'petra@example.org') {
  const { token } = await tokenFor(server.authUrl, email);
  const device = new Device(name);
  await device.connect(server.relayUrl, { token });
  return { device, token };
}

test('a frame of many new keys rewrites state.json a few times, not once per key', async () => {
  const data = temporaryDirectory();
  const server = await startServer({ data });
  const { device } = await signedInDevice(server, 'bulk');
  await device.sync('bulk');
  let stateWrites = 0;
  const watcher = fs.watch(data, (event, name) => { if (name === 'state.json') stateWrites += 1; });
  try {
    const keys = Array.from({ length: 500 }, (_, i) => `key-${i}`);
    for (const key of keys) device.write('bulk', key, key);
    device.mark();
    device.send({ type: 'changes', store: 'bulk', changes: device.syncMessages('bulk', keys) });
    await device.settled('bulk', 60000);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.ok(stateWrites < 20, `state.json was written ${stateWrites} times`);
    const saved = JSON.parse(fs.readFileSync(path.join(data, 'state.json'), 'utf8'));
    assert.equal(saved.stores.bulk.keys.length, keys.length);
  } finally {
    watcher.close();
    await device.disconnect();
    await server.stop();
  }
});

test('what sync_complete confirmed survives the relay being killed right after', async () => {
  const data = temporaryDirectory();
  let server = await startServer({ data });
  const { device, token } = await signedInDevice(server, 'writer');
  for (let i = 0; i < 20; i++) device.write('kept', `k${i}`, i);
  await device.sync('kept');
  device.mark();
  device.push('kept', 'last', 'confirmed');
  await device.next((m) => m.type === 'sync_complete' && 'last' in m.heads, 'sync_complete with last');
  const killed = new Promise((resolve) => server.process.once('exit', resolve));
  server.process.ref();
  server.process.kill('SIGKILL');
  await killed;

  server = await startServer({ data });
  try {
    const fresh = new Device('fresh');
    await fresh.connect(server.relayUrl, { token });
    await fresh.sync('kept');
    await waitUntil(() => fresh.value('kept', 'last') === 'confirmed', 'fresh device gets the confirmed key');
    for (let i = 0; i < 20; i++) assert.equal(fresh.value('kept', `k${i}`), i);
    await fresh.disconnect();
  } finally {
    await server.stop();
  }
});

// state.json as a crash of the machine can leave it; the copy kept before it still loads.
const DAMAGE = [
  ['empty', () => ''],
  ['cut short', (text) => text.slice(0, Math.floor(text.length / 2))],
  ['not JSON at all', () => '\0\0\0\0'],
  ['gone', null],
];

test('a damaged or missing state.json falls back to the previous good copy', async () => {
  const original = temporaryDirectory();
  let server = await startServer({ data: original });
  const { device, token } = await signedInDevice(server, 'first');
  device.write('notes', 'older', 'from the first batch');
  await device.sync('notes');
  device.mark();
  device.push('notes', 'newer', 'from a later batch');
  await device.next((m) => m.type === 'sync_complete' && 'newer' in m.heads, 'sync_complete with newer');
  await device.disconnect();
  await server.stop();
  assert.ok(fs.existsSync(path.join(original, 'state.json.previous')));

  for (const [name, damage] of DAMAGE) {
    const data = temporaryDirectory();
    fs.cpSync(original, data, { recursive: true });
    const file = path.join(data, 'state.json');
    if (damage) {
      fs.writeFileSync(file, damage(fs.readFileSync(file, 'utf8')));
    } else {
      fs.rmSync(file);
    }
    server = await startServer({ data });
    try {
      if (damage) assert.match(server.stderr(), /could not read state\.json/, name);
      const reader = new Device(`reader after ${name}`);
      await reader.connect(server.relayUrl, { token });
      assert.deepEqual((await reader.request('stores_list')).stores, [{ id: 'notes', role: 'owner' }], name);
      await reader.sync('notes');
      await waitUntil(() => reader.value('notes', 'older') === 'from the first batch', `${name}: older key back`);
      // The server goes on saving: its next state.json reads whole.
      reader.mark();
      reader.push('notes', 'afterwards', name);
      await reader.next((m) => m.type === 'sync_complete' && 'afterwards' in m.heads, `${name}: sync_complete`);
      await reader.disconnect();
    } finally {
      await server.stop();
    }
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.ok(saved.stores.notes.keys.includes('afterwards'), name);
  }
});
