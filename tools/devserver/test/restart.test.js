'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const A = require('@automerge/automerge');
const { startServer, tokenFor, temporaryDirectory, Device, waitUntil } = require('./helpers');

test('a restart keeps documents, deletions, roles and invitations', async () => {
  const data = temporaryDirectory();
  let server = await startServer({ data });
  const alice = await tokenFor(server.authUrl, 'alice@example.org');
  const bob = await tokenFor(server.authUrl, 'bob@example.org');
  const carol = await tokenFor(server.authUrl, 'carol@example.org');

  const laptop = new Device('alice laptop');
  await laptop.connect(server.relayUrl, { token: alice.token });
  laptop.write('recipes', 'soup', { minutes: 30 });
  laptop.write('recipes', 'cake', { minutes: 60 });
  laptop.write('recipes', 'old', 'to be deleted');
  await laptop.sync('recipes');
  // A device that went offline holding the key before it was deleted.
  const stale = new Device('alice old tablet');
  stale.store('recipes').set('old', { doc: A.clone(laptop.stores.get('recipes').get('old').doc), syncState: A.initSyncState() });
  laptop.mark();
  laptop.deleteKey('recipes', 'old');
  await laptop.next((m) => m.type === 'sync_complete' && !('old' in m.heads), 'deletion confirmed');

  const readerInvite = await laptop.request('share_invite', { storeId: 'recipes', email: 'carol@example.org', role: 'read' });
  const carolDevice = new Device('carol');
  await carolDevice.connect(server.relayUrl, { token: carol.token });
  await carolDevice.request('invite_accept', { inviteId: readerInvite.inviteId });
  const pending = await laptop.request('share_invite', { storeId: 'recipes', email: 'bob@example.org', role: 'write' });
  await laptop.disconnect();
  await carolDevice.disconnect();
  await server.stop();

  server = await startServer({ data });
  try {
    // A new device of the owner gets every document back.
    const phone = new Device('alice phone');
    await phone.connect(server.relayUrl, { token: alice.token });
    await phone.sync('recipes');
    await waitUntil(() => phone.value('recipes', 'cake')?.minutes === 60, 'phone has cake');
    assert.equal(phone.value('recipes', 'soup').minutes, 30);
    assert.equal(phone.value('recipes', 'old'), undefined);
    assert.deepEqual((await phone.request('stores_list')).stores, [{ id: 'recipes', role: 'owner' }]);
    assert.deepEqual((await phone.request('share_list', { storeId: 'recipes' })).permissions, [
      { userId: alice.userId, email: 'alice@example.org', role: 'owner' },
      { userId: carol.userId, email: 'carol@example.org', role: 'read' },
    ]);

    // The deleted key stays deleted for a device that still holds it.
    await stale.connect(server.relayUrl, { token: alice.token });
    stale.syncStart('recipes');
    const deletion = await stale.next((m) => m.type === 'live_deletions', 'live_deletions');
    assert.deepEqual(deletion.deletions, ['old']);

    // The pending invitation can still be accepted.
    const bobDevice = new Device('bob');
    await bobDevice.connect(server.relayUrl, { token: bob.token });
    const invites = await bobDevice.request('invites_list');
    assert.deepEqual(invites.invites.map((invite) => invite.id), [pending.inviteId]);
    await bobDevice.request('invite_accept', { inviteId: pending.inviteId });
    await bobDevice.sync('recipes');
    await waitUntil(() => bobDevice.value('recipes', 'soup')?.minutes === 30, 'bob has soup');

    for (const device of [phone, stale, bobDevice]) await device.disconnect();
  } finally {
    await server.stop();
  }
});

test('ids that are names of object properties are kept like any other', async () => {
  const data = temporaryDirectory();
  let server = await startServer({ data });
  const { token } = await tokenFor(server.authUrl, 'paula@example.org');
  const first = new Device('first');
  await first.connect(server.relayUrl, { token });
  first.write('__proto__', '__proto__', 'odd but valid');
  first.write('__proto__', 'constructor', 'also valid');
  first.mark();
  await first.sync('__proto__');
  const complete = first.received.findLast((m) => m.type === 'sync_complete');
  assert.deepEqual(Object.keys(complete.heads).sort(), ['__proto__', 'constructor']);
  await first.disconnect();
  await server.stop();

  server = await startServer({ data });
  try {
    const second = new Device('second');
    await second.connect(server.relayUrl, { token });
    await second.sync('__proto__');
    await waitUntil(() => second.value('__proto__', '__proto__') === 'odd but valid', 'second has __proto__');
    assert.equal(second.value('__proto__', 'constructor'), 'also valid');
    assert.deepEqual((await second.request('stores_list')).stores, [{ id: '__proto__', role: 'owner' }]);
    await second.disconnect();
  } finally {
    await server.stop();
  }
});

test('invitations expire after seven days, also across a restart', async () => {
  const data = temporaryDirectory();
  let server = await startServer({ data });
  const alice = await tokenFor(server.authUrl, 'alice@example.org');
  const bob = await tokenFor(server.authUrl, 'bob@example.org');
  const owner = new Device('alice');
  await owner.connect(server.relayUrl, { token: alice.token });
  owner.write('trip', 'plan', 'beach');
  await owner.sync('trip');
  const issuedAfter = Date.now();
  const stale = await owner.request('share_invite', { storeId: 'trip', email: 'bob@example.org', role: 'write' });
  const fresh = await owner.request('share_invite', { storeId: 'trip', email: 'carol@example.org', role: 'read' });
  await owner.disconnect();
  await server.stop();

  const file = path.join(data, 'state.json');
  const state = JSON.parse(fs.readFileSync(file, 'utf8'));
  const week = 7 * 24 * 60 * 60 * 1000;
  for (const invite of state.invites) {
    assert.ok(invite.expiresAt >= issuedAfter + week && invite.expiresAt <= Date.now() + week, JSON.stringify(invite));
  }
  state.invites.find((invite) => invite.id === stale.inviteId).expiresAt = Date.now() - 1000;
  fs.writeFileSync(file, JSON.stringify(state));

  server = await startServer({ data });
  try {
    const bobDevice = new Device('bob');
    await bobDevice.connect(server.relayUrl, { token: bob.token });
    await assert.rejects(bobDevice.request('invite_accept', { inviteId: stale.inviteId }), /Invite expired/);
    assert.deepEqual((await bobDevice.request('invites_list')).invites, []);
    assert.deepEqual((await bobDevice.request('stores_list')).stores, []);
    const carol = await tokenFor(server.authUrl, 'carol@example.org');
    const carolDevice = new Device('carol');
    await carolDevice.connect(server.relayUrl, { token: carol.token });
    assert.equal((await carolDevice.request('invite_accept', { inviteId: fresh.inviteId })).role, 'read');
    await bobDevice.disconnect();
    await carolDevice.disconnect();
  } finally {
    await server.stop();
  }
});

test('the data folder and everything the relay writes in it are readable by their owner only', async () => {
  const data = temporaryDirectory();
  // A data folder left by an earlier run, open to everyone, and a permissive umask.
  fs.chmodSync(data, 0o755);
  const oldUmask = process.umask(0o022);
  let server;
  try {
    server = await startServer({ data });
  } finally {
    process.umask(oldUmask);
  }
  try {
    const alice = await tokenFor(server.authUrl, 'alice@example.org');
    const laptop = new Device('alice laptop');
    await laptop.connect(server.relayUrl, { token: alice.token });
    laptop.write('recipes', 'soup', { minutes: 30 });
    laptop.write('recipes', 'old', 'to be deleted');
    await laptop.sync('recipes');
    laptop.deleteKey('recipes', 'old');
    await laptop.next((m) => m.type === 'sync_complete' && !('old' in m.heads), 'deletion confirmed');
    await laptop.request('share_invite', { storeId: 'recipes', email: 'bob@example.org', role: 'write' });
    await laptop.disconnect();
  } finally {
    await server.stop();
  }

  const modes = [];
  const walk = (folder) => {
    modes.push([folder, fs.statSync(folder).mode & 0o777, 0o700]);
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else modes.push([full, fs.statSync(full).mode & 0o777, 0o600]);
    }
  };
  walk(data);
  assert.ok(modes.filter(([, , expected]) => expected === 0o600).length >= 3, 'documents and state were written');
  for (const [file, mode, expected] of modes) {
    assert.equal(mode.toString(8), expected.toString(8), file);
  }
});
