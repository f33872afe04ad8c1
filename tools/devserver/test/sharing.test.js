'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, tokenFor, temporaryDirectory, Device, waitUntil, refusedQuietly } = require('./helpers');

const STORE = 'household';

let server;
const users = {};
const devices = {};

before(async () => {
  server = await startServer({ data: temporaryDirectory() });
  for (const name of ['alice', 'bob', 'carol', 'dave']) {
    users[name] = await tokenFor(server.authUrl, `${name}@example.org`);
    devices[name] = new Device(name);
    await devices[name].connect(server.relayUrl, { token: users[name].token });
  }
  devices.alice.write(STORE, 'groceries', ['milk']);
  await devices.alice.sync(STORE);
});

after(async () => {
  for (const device of Object.values(devices)) await device.disconnect();
  await server.stop();
});

test('a user without a role is refused the store, never gets its data', async () => {
  const { bob } = devices;
  const frames = await refusedQuietly(server, bob, () => bob.syncStart(STORE), /Access denied to store: household/, 'sync_start');
  assert.deepEqual(frames, []);
  await assert.rejects(bob.request('share_list', { storeId: STORE }), /Access denied/);
  const stores = await bob.request('stores_list');
  assert.deepEqual(stores.stores, []);
  assert.ok(!bob.received.some((m) => m.store === STORE));
  assert.equal(bob.value(STORE, 'groceries'), undefined);
});

test('the store is seen only after an invitation is accepted, with the invited role', async () => {
  const { alice, bob, carol } = devices;
  const invited = await alice.request('share_invite', { storeId: STORE, email: 'Bob@Example.org', role: 'write' });
  assert.equal(invited.type, 'share_invited');
  assert.match(invited.inviteId, /^invite_/);

  const listed = await bob.request('invites_list');
  assert.equal(listed.type, 'invites_list_response');
  assert.deepEqual(listed.invites, [
    { id: invited.inviteId, storeId: STORE, role: 'write', inviterEmail: 'alice@example.org' },
  ]);
  assert.deepEqual((await carol.request('invites_list')).invites, []);
  await assert.rejects(carol.request('invite_accept', { inviteId: invited.inviteId }), /Invite not found/);

  // An invitation alone gives no access.
  await refusedQuietly(server, bob, () => bob.syncStart(STORE), /Access denied to store: household/, 'sync_start before accepting');

  const accepted = await bob.request('invite_accept', { inviteId: invited.inviteId });
  assert.deepEqual({ ...accepted, requestId: undefined },
    { type: 'invite_accepted', requestId: undefined, storeId: STORE, role: 'write' });
  assert.deepEqual((await bob.request('invites_list')).invites, []);
  assert.deepEqual((await bob.request('stores_list')).stores, [{ id: STORE, role: 'write' }]);
  await assert.rejects(bob.request('invite_accept', { inviteId: invited.inviteId }), /Invite not found/);

  await bob.sync(STORE);
  await waitUntil(() => bob.value(STORE, 'groceries')?.[0] === 'milk', 'bob has the groceries');

  // Writes flow both ways now.
  bob.push(STORE, 'groceries', ['milk', 'bread']);
  await waitUntil(() => alice.value(STORE, 'groceries')?.length === 2, 'alice sees bob\'s write');

  const permissions = await alice.request('share_list', { storeId: STORE });
  assert.equal(permissions.type, 'share_list_response');
  assert.deepEqual(permissions.permissions, [
    { userId: users.alice.userId, email: 'alice@example.org', role: 'owner' },
    { userId: users.bob.userId, email: 'bob@example.org', role: 'write' },
  ]);
  assert.deepEqual((await bob.request('share_list', { storeId: STORE })).permissions, permissions.permissions);
});

test('only the owner and admins invite and revoke; the owner cannot be revoked', async () => {
  const { alice, bob, dave } = devices;
  await assert.rejects(bob.request('share_invite', { storeId: STORE, email: 'carol@example.org', role: 'read' }),
    /Only the owner or an admin/);
  await assert.rejects(bob.request('share_revoke', { storeId: STORE, userId: users.alice.userId }),
    /Only the owner or an admin/);

  const invite = await alice.request('share_invite', { storeId: STORE, email: 'dave@example.org', role: 'admin' });
  await dave.request('invite_accept', { inviteId: invite.inviteId });
  await assert.rejects(dave.request('share_revoke', { storeId: STORE, userId: users.alice.userId }),
    /owner's access cannot be revoked/);
  await assert.rejects(dave.request('share_revoke', { storeId: STORE, userId: users.carol.userId }),
    /User has no access/);

  for (const [members, message] of [
    [{ email: 'x@example.org', role: 'owner' }, /Invalid role: owner/],
    [{ email: 'no address', role: 'read' }, /Invalid e-mail address/],
    [{ email: 'alice@example.org', role: 'read' }, /owner already has access/],
  ]) {
    await assert.rejects(dave.request('share_invite', { storeId: STORE, ...members }), message);
  }
  await assert.rejects(alice.request('share_invite',
    { storeId: `_system:${users.alice.userId}`, email: 'bob@example.org', role: 'read' }), /Access denied|cannot be shared/);
});

test('a reader gets updates but its writes and deletions are refused', async () => {
  const { alice, carol } = devices;
  const invite = await alice.request('share_invite', { storeId: STORE, email: 'carol@example.org', role: 'read' });
  const accepted = await carol.request('invite_accept', { inviteId: invite.inviteId });
  assert.equal(accepted.role, 'read');
  await carol.sync(STORE);
  await waitUntil(() => carol.value(STORE, 'groceries')?.length === 2, 'carol reads the groceries');

  await refusedQuietly(server, carol, () => carol.push(STORE, 'groceries', ['carol was here']),
    /Read-only access to store: household/, 'a reader\'s write');
  await refusedQuietly(server, carol, () => carol.deleteKey(STORE, 'groceries'),
    /Read-only access to store: household/, 'a reader\'s deletion');

  alice.push(STORE, 'chores', 'dishes');
  await waitUntil(() => carol.value(STORE, 'chores') === 'dishes', 'carol gets alice\'s write');
  assert.deepEqual([...alice.value(STORE, 'groceries')], ['milk', 'bread']);
  // The relay kept neither the refused write nor the refused deletion.
  const fresh = new Device('alice-fresh');
  await fresh.connect(server.relayUrl, { token: users.alice.token });
  await fresh.sync(STORE);
  await waitUntil(() => fresh.value(STORE, 'chores') === 'dishes', 'a fresh device gets the store');
  assert.deepEqual([...fresh.value(STORE, 'groceries')], ['milk', 'bread']);
  await fresh.disconnect();
});

test('revoking access stops forwarding and refuses the next sync', async () => {
  const { alice, bob, carol } = devices;
  const revoked = await alice.request('share_revoke', { storeId: STORE, userId: users.bob.userId });
  assert.equal(revoked.type, 'share_revoked');

  bob.mark();
  alice.push(STORE, 'chores', 'laundry');
  // Carol still hears of it, so by then bob would have too.
  await waitUntil(() => carol.value(STORE, 'chores') === 'laundry', 'carol gets the write');
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(bob.value(STORE, 'chores'), 'dishes');
  assert.ok(!bob.received.slice(bob.seen).some((m) => m.store === STORE));

  assert.deepEqual(await refusedQuietly(server, bob, () => bob.syncStart(STORE),
    /Access denied to store: household/, 'sync_start after revoke'), []);
  assert.deepEqual(await refusedQuietly(server, bob, () => bob.push(STORE, 'chores', 'bob sneaks in'),
    /Access denied to store: household/, 'a push after revoke'), []);
  assert.deepEqual((await bob.request('stores_list')).stores, []);
  assert.equal(alice.value(STORE, 'chores'), 'laundry');
  const permissions = await alice.request('share_list', { storeId: STORE });
  assert.ok(!permissions.permissions.some((p) => p.userId === users.bob.userId));
});

test('revoking a member or changing their role cancels the invitations they issued', async () => {
  const { alice, dave } = devices;
  const helpers = {};
  for (const name of ['erin', 'frank']) {
    users[name] = await tokenFor(server.authUrl, `${name}@example.org`);
    helpers[name] = new Device(name);
    devices[name] = helpers[name];
    await helpers[name].connect(server.relayUrl, { token: users[name].token });
  }
  const { erin, frank } = helpers;
  // Dave is an admin; he invites a second account of his own as an admin, then loses his role.
  assert.deepEqual((await dave.request('stores_list')).stores, [{ id: STORE, role: 'admin' }]);
  const puppet = await dave.request('share_invite', { storeId: STORE, email: 'erin@example.org', role: 'admin' });
  const byAlice = await alice.request('share_invite', { storeId: STORE, email: 'frank@example.org', role: 'read' });
  await alice.request('share_revoke', { storeId: STORE, userId: users.dave.userId });
  assert.deepEqual((await erin.request('invites_list')).invites, []);
  await assert.rejects(erin.request('invite_accept', { inviteId: puppet.inviteId }), /Invite not found/);
  assert.deepEqual((await erin.request('stores_list')).stores, []);
  // Invitations issued by others stay open.
  assert.deepEqual((await frank.request('invites_list')).invites.map((invite) => invite.id), [byAlice.inviteId]);

  // Back as an admin, dave invites again; being made a reader voids that invitation too.
  const again = await alice.request('share_invite', { storeId: STORE, email: 'dave@example.org', role: 'admin' });
  await dave.request('invite_accept', { inviteId: again.inviteId });
  const second = await dave.request('share_invite', { storeId: STORE, email: 'erin@example.org', role: 'write' });
  const demotion = await alice.request('share_invite', { storeId: STORE, email: 'dave@example.org', role: 'read' });
  assert.equal((await dave.request('invite_accept', { inviteId: demotion.inviteId })).role, 'read');
  await assert.rejects(erin.request('invite_accept', { inviteId: second.inviteId }), /Invite not found/);
  assert.deepEqual((await erin.request('stores_list')).stores, []);

  // Accepting an invitation to the role one already has changes nothing.
  const promotion = await alice.request('share_invite', { storeId: STORE, email: 'dave@example.org', role: 'admin' });
  await dave.request('invite_accept', { inviteId: promotion.inviteId });
  const third = await dave.request('share_invite', { storeId: STORE, email: 'erin@example.org', role: 'read' });
  const same = await alice.request('share_invite', { storeId: STORE, email: 'dave@example.org', role: 'admin' });
  await dave.request('invite_accept', { inviteId: same.inviteId });
  assert.equal((await erin.request('invite_accept', { inviteId: third.inviteId })).role, 'read');
});
