'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const A = require('@automerge/automerge');
const { startServer, tokenFor, temporaryDirectory, Device, waitUntil, toBase64, refusedQuietly } = require('./helpers');

const BAD_FRAMES = [
  ['text that is not JSON', 'hello', /not JSON/],
  ['a JSON array', '[1, 2]', /expected an object/],
  ['JSON null', 'null', /expected an object/],
  ['an object without "type"', '{"store": "s"}', /expected an object with a "type"/],
  ['a "type" that is a number', '{"type": 3}', /expected an object with a "type"/],
  ['an unknown type', '{"type": "SYNC_START", "store": "s", "heads": {}}', /Unknown message type: SYNC_START/],
  ['sync_start without "store"', '{"type": "sync_start", "heads": {}}', /"store" must be a string/],
  ['sync_start with heads as a list', '{"type": "sync_start", "store": "s", "heads": []}', /"heads" must map/],
  ['sync_start with a hash that is no string', '{"type": "sync_start", "store": "s", "heads": {"k": [1]}}', /"heads" must map/],
  ['sync_start with a hash that is not hexadecimal', '{"type": "sync_start", "store": "s", "heads": {"k": ["zz"]}}', /"heads" must map/],
  ['a type named like an object property', '{"type": "constructor"}', /Unknown message type: constructor/],
  ['a type named __proto__', '{"type": "__proto__"}', /Unknown message type: __proto__/],
  ['changes without a list', '{"type": "changes", "store": "s", "changes": {}}', /"changes" must be a list/],
  ['changes with an entry lacking "data"', '{"type": "changes", "store": "s", "changes": [{"doc": "k"}]}', /"changes" must be a list/],
  ['changes with "deletions" as a string', '{"type": "changes", "store": "s", "changes": [], "deletions": "k"}', /"deletions" must be a list/],
  ['changes with invalid base64', '{"type": "changes", "store": "s", "changes": [{"doc": "k", "data": "a b!"}]}', /Invalid base64 for k/],
  ['changes with bytes that are no sync message', `{"type": "changes", "store": "s", "changes": [{"doc": "k", "data": "${toBase64(Buffer.from('garbage bytes'))}"}]}`, /Invalid sync message for k/],
  ['a sharing request without "requestId"', '{"type": "stores_list"}', /"requestId" must be a string/],
];

// Refused sharing requests: their request id comes back, so the client can fail that request.
const BAD_REQUESTS = [
  ['share_invite without "email"', '{"type": "share_invite", "requestId": "r1", "storeId": "s", "role": "read"}', /"email" must be a string/],
  ['invite_accept of an unknown invitation', '{"type": "invite_accept", "requestId": "r2", "inviteId": "nope"}', /Invite not found: nope/],
  ['sync_start carrying a request id', '{"type": "sync_start", "requestId": "r3", "store": "s", "heads": []}', /"heads" must map/],
];

test('bad frames are logged, not answered, and leave the connection and the server working', async () => {
  const server = await startServer({ data: temporaryDirectory() });
  try {
    const { token } = await tokenFor(server.authUrl, 'mallory@example.org');
    const device = new Device('mallory');
    await device.connect(server.relayUrl, { token });
    for (const [name, frame, message] of BAD_FRAMES) {
      const frames = await refusedQuietly(server, device, () => device.send(frame), message, name);
      // A refused "changes" still completes the exchange of the store; nothing else comes back.
      assert.ok(frames.every((m) => m.type === 'sync_complete' && m.store === 's'), name);
    }
    for (const [name, frame, message] of BAD_REQUESTS) {
      const requestId = JSON.parse(frame).requestId;
      device.mark();
      device.send(frame);
      const error = await device.next((m) => m.type === 'error', name);
      assert.equal(error.requestId, requestId, name);
      assert.match(error.message, message, name);
    }

    // A binary frame holding a valid message is read like a text frame.
    device.mark();
    device.socket.send(Buffer.from(JSON.stringify({ type: 'sync_start', store: 'binary', heads: {} })));
    await device.next((m) => m.type === 'sync_complete' && m.store === 'binary', 'sync_complete for a binary frame');

    // Of a message with one bad and one good entry, the good one is applied.
    const doc = A.change(A.init(), (d) => { d.value = 'kept'; });
    const [, syncMessage] = A.generateSyncMessage(doc, A.initSyncState());
    device.mark();
    const frames = await refusedQuietly(server, device, () => device.send({ type: 'changes', store: 'mixed',
      changes: [{ doc: 'bad', data: '!!!!' }, { doc: 'good', data: toBase64(syncMessage) }] }), /Invalid base64 for bad/, 'the bad entry');
    const replies = frames.find((m) => m.type === 'changes' && m.store === 'mixed');
    assert.deepEqual(replies?.changes.map((c) => c.doc), ['good']);

    // After all that, the same connection still syncs.
    device.write('after', 'k', 'still fine');
    await device.sync('after');
    const other = new Device('other');
    await other.connect(server.relayUrl, { token });
    await other.sync('after');
    await waitUntil(() => other.value('after', 'k') === 'still fine', 'second device gets k');
    await device.disconnect();
    await other.disconnect();
    assert.equal(server.process.exitCode, null);
    assert.doesNotMatch(server.stderr(), /error handling/);
    assert.ok(!device.received.some((m) => m.type === 'error' && m.requestId === undefined), 'no error frame without a request id');
  } finally {
    await server.stop();
  }
});

test('an abruptly closed connection does not disturb the others', async () => {
  const server = await startServer({ data: temporaryDirectory() });
  try {
    const { token } = await tokenFor(server.authUrl, 'oscar@example.org');
    const quitter = new Device('quitter');
    const stayer = new Device('stayer');
    await quitter.connect(server.relayUrl, { token });
    await stayer.connect(server.relayUrl, { token });
    await quitter.sync('s');
    await stayer.sync('s');
    quitter.socket.terminate();
    stayer.push('s', 'k', 1);
    await stayer.next((m) => m.type === 'sync_complete' && 'k' in m.heads, 'sync_complete with k');
    await stayer.disconnect();
  } finally {
    await server.stop();
  }
});
