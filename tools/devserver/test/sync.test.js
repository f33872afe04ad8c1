'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const A = require('@automerge/automerge');
const { startServer, tokenFor, temporaryDirectory, Device, waitUntil, refusedQuietly } = require('./helpers');

const STORE = 'notes';

for (const liveMode of ['changes', 'incremental', 'documents']) {
  describe(`two devices of one user, live updates as ${liveMode}`, () => {
    let server;
    let alice;
    before(async () => {
      server = await startServer({ data: temporaryDirectory(), liveMode });
      alice = await tokenFor(server.authUrl, 'alice@example.org');
    });
    after(() => server.stop());

    test('converge through the relay: offline work, live writes, concurrent edits and deletions', async () => {
      const laptop = new Device('laptop');
      const phone = new Device('phone');

      // Work done offline reaches the relay in the first exchange.
      laptop.write(STORE, 'a', { title: 'from the laptop' });
      laptop.write(STORE, 'b', [1, 2, 3]);
      await laptop.connect(server.relayUrl, { token: alice.token });
      laptop.syncStart(STORE);
      const diff = await laptop.next((m) => m.type === 'sync_diff', 'sync_diff');
      assert.deepEqual(diff, { type: 'sync_diff', store: STORE, clientNeeds: [], relayNeeds: ['a', 'b'] });
      await laptop.settled(STORE);

      // A second device with its own offline work gets the relay's keys and gives its own.
      phone.write(STORE, 'c', 'from the phone');
      await phone.connect(server.relayUrl, { token: alice.token });
      phone.syncStart(STORE);
      const phoneDiff = await phone.next((m) => m.type === 'sync_diff', 'sync_diff');
      assert.deepEqual(phoneDiff.clientNeeds.sort(), ['a', 'b']);
      assert.deepEqual(phoneDiff.relayNeeds, ['c']);
      await phone.settled(STORE);
      await waitUntil(() => phone.value(STORE, 'a')?.title === 'from the laptop', 'phone has a');
      assert.deepEqual([...phone.value(STORE, 'b')], [1, 2, 3]);

      // The laptop opened the store, so the phone's key reaches it as a live update.
      const liveType = `live_${liveMode}`;
      await laptop.next((m) => m.type === liveType && m.store === STORE, liveType);
      await waitUntil(() => laptop.value(STORE, 'c') === 'from the phone', 'laptop has c');

      // A live write on one device arrives at the other.
      phone.mark();
      laptop.push(STORE, 'a', { title: 'edited on the laptop' });
      await phone.next((m) => m.type === liveType, liveType);
      await waitUntil(() => phone.value(STORE, 'a')?.title === 'edited on the laptop', 'phone sees edit');

      // Concurrent writes to one key end in the same heads and value on both devices.
      laptop.push(STORE, 'b', 'laptop wins?');
      phone.push(STORE, 'b', 'phone wins?');
      await waitUntil(() => {
        const l = laptop.heads(STORE, 'b');
        const p = phone.heads(STORE, 'b');
        return l.length === 2 && p.length === 2 && l.every((h) => p.includes(h));
      }, 'both devices hold both writes of b');
      assert.equal(laptop.value(STORE, 'b'), phone.value(STORE, 'b'));

      // A deletion is forwarded, and the relay's heads no longer list the key.
      phone.mark();
      laptop.mark();
      laptop.deleteKey(STORE, 'c');
      const deletion = await phone.next((m) => m.type === 'live_deletions', 'live_deletions');
      assert.deepEqual(deletion, { type: 'live_deletions', store: STORE, deletions: ['c'] });
      assert.equal(phone.value(STORE, 'c'), undefined);
      const complete = await laptop.next((m) => m.type === 'sync_complete' && !('c' in m.heads),
        'sync_complete without the deleted key');
      assert.deepEqual(Object.keys(complete.heads).sort(), ['a', 'b']);

      await laptop.disconnect();
      await phone.disconnect();
    });
  });
}

describe('sync exchange', () => {
  let server;
  let alice;
  let bob;
  before(async () => {
    server = await startServer({ data: temporaryDirectory() });
    alice = await tokenFor(server.authUrl, 'alice@example.org');
    bob = await tokenFor(server.authUrl, 'bob@example.org');
  });
  after(() => server.stop());

  test('an empty store completes at once with empty heads', async () => {
    const device = new Device('device');
    await device.connect(server.relayUrl, { token: alice.token });
    device.syncStart('empty-store');
    const diff = await device.next((m) => m.type === 'sync_diff', 'sync_diff');
    assert.deepEqual(diff, { type: 'sync_diff', store: 'empty-store', clientNeeds: [], relayNeeds: [] });
    const complete = await device.next((m) => m.type === 'sync_complete', 'sync_complete');
    assert.deepEqual(complete, { type: 'sync_complete', store: 'empty-store', heads: {} });
    await device.disconnect();
  });

  test('sync_complete reports the relay heads of every key, so a pushed key can be marked clean', async () => {
    const device = new Device('device');
    await device.connect(server.relayUrl, { token: alice.token });
    await device.sync('heads-store');
    device.mark();
    device.push('heads-store', 'k', 42);
    const complete = await device.next((m) => m.type === 'sync_complete'
      && (m.heads.k ?? []).length > 0, 'sync_complete with k');
    assert.deepEqual(complete.heads.k, device.heads('heads-store', 'k'));
    await device.disconnect();
  });

  test('a device that missed a deletion is told about it instead of bringing the key back', async () => {
    const stale = new Device('stale');
    const other = new Device('other');
    await stale.connect(server.relayUrl, { token: alice.token });
    stale.write('tomb-store', 'gone', 'old');
    stale.write('tomb-store', 'kept', 'old');
    await stale.sync('tomb-store');
    await stale.disconnect();

    await other.connect(server.relayUrl, { token: alice.token });
    await other.sync('tomb-store');
    await waitUntil(() => other.value('tomb-store', 'gone') === 'old', 'other has gone');
    other.mark();
    other.deleteKey('tomb-store', 'gone');
    await other.next((m) => m.type === 'sync_complete' && !('gone' in m.heads), 'deletion confirmed');

    await stale.connect(server.relayUrl, { token: alice.token });
    stale.syncStart('tomb-store');
    const diff = await stale.next((m) => m.type === 'sync_diff', 'sync_diff');
    assert.deepEqual(diff.relayNeeds, []);
    const deletion = await stale.next((m) => m.type === 'live_deletions', 'live_deletions');
    assert.deepEqual(deletion.deletions, ['gone']);
    assert.equal(stale.value('tomb-store', 'gone'), undefined);

    // Writing the key again afterwards creates it anew, and it is not the old content.
    stale.push('tomb-store', 'gone', 'new');
    await waitUntil(() => other.value('tomb-store', 'gone') === 'new', 'other sees the new key');
    await stale.disconnect();
    await other.disconnect();
  });

  test('another user\'s system store is refused, and nothing of it is sent', async () => {
    const owner = new Device('alice');
    await owner.connect(server.relayUrl, { token: alice.token });
    owner.write(`_system:${alice.userId}`, 'settings', 'secret');
    await owner.sync(`_system:${alice.userId}`);

    const intruder = new Device('bob');
    await intruder.connect(server.relayUrl, { token: bob.token });
    const denied = new RegExp(`Access denied to store: _system:${alice.userId}`);
    assert.deepEqual(await refusedQuietly(server, intruder, () => intruder.syncStart(`_system:${alice.userId}`), denied, 'sync_start'), []);
    assert.deepEqual(await refusedQuietly(server, intruder,
      () => intruder.send({ type: 'changes', store: `_system:${alice.userId}`, changes: [] }), denied, 'changes'), []);
    assert.ok(intruder.received.every((m) => m.type === 'stores_list_response'), 'nothing of the store reached the intruder');

    // Bob's own system store is his.
    await intruder.sync(`_system:${bob.userId}`);
    const stores = await intruder.request('stores_list');
    assert.deepEqual(stores.stores, [{ id: `_system:${bob.userId}`, role: 'owner' }]);
    await owner.disconnect();
    await intruder.disconnect();
  });
});

describe('connection checks', () => {
  let server;
  let alice;
  before(async () => {
    server = await startServer({ data: temporaryDirectory() });
    alice = await tokenFor(server.authUrl, 'alice@example.org');
  });
  after(() => server.stop());

  const forged = () => {
    const [header, payload] = alice.token.split('.');
    return `${header}.${payload}.${Buffer.from('not the signature').toString('base64url')}`;
  };
  const cases = [
    { name: 'no token', token: undefined, accepted: false },
    { name: 'a forged signature', token: forged, accepted: false },
    { name: 'garbage', token: () => 'abc.def', accepted: false },
    { name: 'the token in the query only', token: () => alice.token, header: false, accepted: true },
    { name: 'the token in the Authorization header only', token: () => alice.token, query: false, accepted: true },
  ];
  for (const { name, token, header = true, query = true, accepted } of cases) {
    test(`a device with ${name} is ${accepted ? 'accepted' : 'refused'}`, async () => {
      const device = new Device(name);
      const attempt = device.connect(server.relayUrl, { token: token?.(), header, query });
      if (accepted) {
        await attempt;
        await device.sync('check-store');
        await device.disconnect();
      } else {
        await assert.rejects(attempt, /401/);
      }
    });
  }

  test('an expired token is refused', async () => {
    const crypto = require('node:crypto');
    const now = Math.floor(Date.now() / 1000);
    const body = { sub: alice.userId, email: alice.email, iat: now - 100, exp: now - 1 };
    const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
    const input = `${part({ alg: 'HS256', typ: 'JWT' })}.${part(body)}`;
    const signature = crypto.createHmac('sha256', 'folivar-development-secret').update(input).digest('base64url');
    await assert.rejects(new Device('expired').connect(server.relayUrl, { token: `${input}.${signature}` }), /401/);
  });

  test('with --allow-anonymous a device without token syncs, but a bad token is still refused', async () => {
    const open = await startServer({ data: temporaryDirectory(), allowAnonymous: true });
    try {
      const first = new Device('first');
      const second = new Device('second');
      await first.connect(open.relayUrl);
      await second.connect(open.relayUrl);
      first.write('_system', 'k', 'anonymous value');
      await first.sync('_system');
      await second.sync('_system');
      await waitUntil(() => second.value('_system', 'k') === 'anonymous value', 'second has k');
      await assert.rejects(new Device('bad').connect(open.relayUrl, { token: 'x.y.z' }), /401/);
      await first.disconnect();
      await second.disconnect();
    } finally {
      await open.stop();
    }
  });
});

test('documents written by the relay load in the reference package', async () => {
  // The relay's files are plain Automerge documents: a device's full history survives there.
  const data = temporaryDirectory();
  const server = await startServer({ data });
  try {
    const { token } = await tokenFor(server.authUrl, 'carol@example.org');
    const device = new Device('device');
    await device.connect(server.relayUrl, { token });
    device.write('files', 'k', { n: 1 });
    device.write('files', 'k', { n: 2 });
    await device.sync('files');
    await device.disconnect();
    const fs = require('node:fs');
    const path = require('node:path');
    const folders = fs.readdirSync(path.join(data, 'stores'));
    const files = folders.flatMap((folder) => fs.readdirSync(path.join(data, 'stores', folder))
      .map((file) => path.join(data, 'stores', folder, file)));
    assert.equal(files.length, 1);
    const doc = A.load(fs.readFileSync(files[0]));
    assert.equal(doc.value.n, 2);
    assert.equal(A.getHistory(doc).length, 2);
  } finally {
    await server.stop();
  }
});
