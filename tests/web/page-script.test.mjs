// The injected page script in a fresh simulated document: a window with the host's "folivar"
// message handler replaced by a recorder. Each test loads its own copy, as each document does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const scriptPath = process.env.PAGE_SCRIPT ??
  new URL('../../src/app/content/PageScript.js', import.meta.url).pathname;
const source = readFileSync(scriptPath, 'utf8');

// What the host writes into each document's copy in place of the placeholder.
const placeholder = '__FOLIVAR_DOCUMENT_SECRET__';
let documentCount = 0;

function freshDocument(onPost = () => {}) {
  const secret = `secret-of-document-${++documentCount}`;
  const posted = [];
  const window = new EventTarget();
  window.webkit = {
    messageHandlers: {
      folivar: {
        // Recorded as the host reads it: the payload is JSON text.
        postMessage: (message) => {
          assert.equal(typeof message.payload, 'string');
          const read = { ...structuredClone(message), payload: JSON.parse(message.payload) };
          posted.push(read);
          onPost(read, window);
        },
      },
    },
  };
  const context = vm.createContext({ window, Event, Error, Map, Promise });
  vm.runInContext(source.replace(placeholder, secret), context);
  return { window, folivar: window.folivar, posted, context, secret };
}

// Settles as soon as the microtasks queued so far have run.
function settled(promise) {
  const marker = Symbol('pending');
  return Promise.race([promise.then((v) => ({ value: v }), (e) => ({ error: e })),
    new Promise((resolve) => setImmediate(() => resolve(marker)))]);
}

test('the script holds the placeholder for its secret exactly once', () => {
  assert.equal(source.split(placeholder).length, 2);
});

test('every operation posts its type with exactly its payload properties and the document\'s secret', () => {
  const { folivar, posted, secret } = freshDocument();
  const callback = () => {};
  const subscription = folivar.subscribe(['s1'], { prefix: 'a' }, callback);
  const cases = [
    [() => folivar.view.getConfig(), 'view.getConfig', {}],
    [() => folivar.stores.list(), 'stores.list', {}],
    [() => folivar.stores.create('Work', ['t']), 'stores.create', { name: 'Work', tags: ['t'] }],
    [() => folivar.stores.delete('s1'), 'stores.delete', { storeId: 's1' }],
    [() => folivar.get('s1', 'k'), 'get', { storeId: 's1', key: 'k' }],
    [() => folivar.set('s1', 'k', { n: 1 }), 'set', { storeId: 's1', key: 'k', value: { n: 1 } }],
    [() => folivar.set('s1', 'k', null), 'set', { storeId: 's1', key: 'k', value: null }],
    [() => folivar.delete('s1', 'k'), 'delete', { storeId: 's1', key: 'k' }],
    [() => folivar.scan(['s1'], { prefix: 'p' }), 'scan', { storeIds: ['s1'], query: { prefix: 'p' } }],
    [() => folivar.batch([{ op: 'set' }]), 'batch', { operations: [{ op: 'set' }] }],
    [() => subscription.unsubscribe(), 'unsubscribe', { subscriptionId: 'sub_1' }],
    [() => folivar.history.get('s1', 'k'), 'history', { storeId: 's1', key: 'k' }],
    [() => folivar.history.getAt('s1', 'k', 'ab'), 'history.getAt', { storeId: 's1', key: 'k', hash: 'ab' }],
    [() => folivar.history.revert('s1', 'k', 'ab'), 'history.revert', { storeId: 's1', key: 'k', hash: 'ab' }],
    [() => folivar.sync.connect('ws://x'), 'sync.connect', { url: 'ws://x' }],
    [() => folivar.sync.disconnect(), 'sync.disconnect', {}],
    [() => folivar.sync.syncStore('s1'), 'sync.syncStore', { storeId: 's1' }],
    [() => folivar.sync.status(), 'sync.status', {}],
  ];
  assert.deepEqual(posted[0], {
    id: 2, type: 'subscribe', payload: { subscriptionId: 'sub_1', storeIds: ['s1'], query: { prefix: 'a' } }, secret,
  });
  cases.forEach(([call, type, payload], index) => {
    const returned = call();
    assert.ok(returned instanceof Promise || typeof returned?.then === 'function', type);
    const message = posted[posted.length - 1];
    assert.deepEqual(Object.keys(message).sort(), ['id', 'payload', 'secret', 'type']);
    assert.equal(message.secret, secret);
    assert.equal(message.id, index + 3, type);
    assert.equal(message.type, type);
    assert.deepEqual(message.payload, payload, type);
    assert.deepEqual(Object.keys(message.payload).sort(), Object.keys(payload).sort(), type);
  });
});

test('request and subscription ids share one counter starting at 1 in each document', () => {
  for (let copy = 0; copy < 2; copy++) {
    const { folivar, posted } = freshDocument();
    folivar.get('s', 'a');
    const subscription = folivar.subscribe(['s'], {}, () => {});
    folivar.set('s', 'a', 1);
    assert.deepEqual(posted.map((m) => m.id), [1, 3, 4]);
    assert.equal(subscription.id, 'sub_2');
    assert.equal(posted[1].payload.subscriptionId, 'sub_2');
  }
});

test('stores.create sends an empty tags list when tags are missing or false', () => {
  for (const tags of [undefined, null, false, '', 0]) {
    const { folivar, posted } = freshDocument();
    folivar.stores.create('Only name', tags);
    assert.deepEqual(posted[0].payload, { name: 'Only name', tags: [] }, String(tags));
  }
  const { folivar, posted } = freshDocument();
  folivar.stores.create('Only name');
  assert.deepEqual(posted[0].payload, { name: 'Only name', tags: [] });
});

test('a payload JSON cannot hold fails its request in the page and posts nothing', async () => {
  const { folivar, posted } = freshDocument();
  const cyclic = {};
  cyclic.self = cyclic;
  for (const value of [cyclic, { n: 1n }]) {
    const outcome = await settled(folivar.set('s', 'k', value));
    assert.equal(outcome.error?.name, 'TypeError', String(outcome.error));
  }
  assert.deepEqual(posted, []);
  folivar.get('s', 'k');
  assert.deepEqual(posted.map((m) => m.id), [3]);
});

test('a request larger than the host reads is refused in the page and posts nothing', async () => {
  const maxSize = 64 * 1024 * 1024;
  const tooLarge = "Invalid parameter 'payload': larger than 64 MiB";
  // The host's count: the UTF-8 bytes of {"id":<id>,"type":<type>,"payload":<payload>}, the
  // payload being JSON text of its own, put in as it is. A value that JSON writes as it is
  // adds its own bytes to that of an empty one.
  const size = (id, value) => Buffer.byteLength(value) + Buffer.byteLength(
    `{"id":${id},"type":"set","payload":${JSON.stringify({ storeId: 's', key: 'k', value: '' })}}`);
  // Each character's UTF-8 size differs from its length in UTF-16 units but for ASCII.
  for (const character of ['x', '\u00e9', '\u20ac', '\ud83d\ude00']) {
    const { folivar, posted } = freshDocument();
    const many = character === 'x' ? 0 : Math.floor(60e6 / Buffer.byteLength(character));
    const start = character.repeat(many);
    const fits = start + 'x'.repeat(maxSize - size(1, start));
    assert.equal(size(1, fits), maxSize);

    const refused = await settled(folivar.set('s', 'k', fits + 'x'));
    assert.ok(refused.error instanceof Error, character);
    assert.equal(refused.error.message, tooLarge, character);
    assert.deepEqual(posted, [], character);

    // The next request, id 2, is exactly as large as the host reads.
    assert.equal(size(2, fits), maxSize);
    folivar.set('s', 'k', fits);
    assert.deepEqual(posted.map((m) => m.id), [2], character);
  }
});

test('a large type counts toward the size too', async () => {
  const { folivar, posted } = freshDocument();
  const outcome = await settled(folivar._request('t'.repeat(64 * 1024 * 1024), {}));
  assert.equal(outcome.error?.message, "Invalid parameter 'payload': larger than 64 MiB");
  assert.deepEqual(posted, []);
});

test('replies settle the promise of their id', async () => {
  const { folivar } = freshDocument();
  const cases = [
    { reply: [null, { ok: true }], expect: { value: { ok: true } } },
    { reply: [null, 'text'], expect: { value: 'text' } },
    { reply: [null, 0], expect: { value: 0 } },
    { reply: [null, false], expect: { value: false } },
    { reply: [null, null], expect: { value: null } },
    { reply: ['', null], expect: { value: null } },
    { reply: ["it's \\ odd\nline\u2028sep", null], expect: { error: "it's \\ odd\nline\u2028sep" } },
    { reply: ['Unknown message type: GET', { ignored: 1 }], expect: { error: 'Unknown message type: GET' } },
  ];
  for (const [index, { reply, expect }] of cases.entries()) {
    const promise = folivar._request('anything', {});
    folivar._respond(index + 1, ...reply);
    const outcome = await settled(promise);
    if ('error' in expect) {
      assert.ok(outcome.error instanceof Error, JSON.stringify(reply));
      assert.equal(outcome.error.message, expect.error);
    } else {
      assert.deepEqual(outcome, expect, JSON.stringify(reply));
    }
  }
});

test('a reply for an unknown or already answered id is ignored', async () => {
  const { folivar } = freshDocument();
  const first = folivar.get('s', 'a');
  folivar._respond(99, null, 'stray');
  folivar._respond(1, null, 'first');
  folivar._respond(1, 'second answer', null);
  assert.deepEqual(await settled(first), { value: 'first' });
  const unanswered = folivar.get('s', 'b');
  assert.equal(typeof (await settled(unanswered)), 'symbol');
});

test('pushes reach the callback of their subscription only while it is subscribed', async () => {
  const { folivar, posted, secret } = freshDocument();
  const received = [];
  const subscription = folivar.subscribe(['s'], {}, (results) => received.push(results));
  const other = [];
  folivar.subscribe(['s'], {}, (results) => other.push(results));

  // Before the "subscribe" reply.
  folivar._onPush({ type: 'subscription-update', subscriptionId: 'sub_1', results: [{ key: 'a' }] });
  folivar._respond(2, null, [{ key: 'initial' }]);
  assert.deepEqual(await subscription.initialResults, [{ key: 'initial' }]);
  assert.deepEqual(received, [[{ key: 'a' }]]);

  // Ignored: another type, a type differing in case, an unknown id, no message.
  folivar._onPush({ type: 'subscription-updated', subscriptionId: 'sub_1', results: [] });
  folivar._onPush({ type: 'Subscription-Update', subscriptionId: 'sub_1', results: [] });
  folivar._onPush({ type: 'subscription-update', subscriptionId: 'sub_9', results: [] });
  folivar._onPush(null);
  assert.equal(received.length, 1);

  const unsubscribed = subscription.unsubscribe();
  assert.deepEqual(posted.at(-1), { id: 5, type: 'unsubscribe', payload: { subscriptionId: 'sub_1' }, secret });
  folivar._onPush({ type: 'subscription-update', subscriptionId: 'sub_1', results: [{ key: 'late' }] });
  assert.equal(received.length, 1);
  folivar._onPush({ type: 'subscription-update', subscriptionId: 'sub_3', results: [{ key: 'b' }] });
  assert.deepEqual(other, [[{ key: 'b' }]]);

  folivar._respond(5, null, { ok: true });
  assert.deepEqual(await unsubscribed, { ok: true });
  subscription.unsubscribe();
  assert.deepEqual(posted.at(-1), { id: 6, type: 'unsubscribe', payload: { subscriptionId: 'sub_1' }, secret });
});

test('the callback is in place before "subscribe" is posted', () => {
  const received = [];
  const { folivar } = freshDocument((message, window) => {
    if (message.type === 'subscribe') {
      window.folivar._onPush({
        type: 'subscription-update', subscriptionId: message.payload.subscriptionId, results: [1],
      });
    }
  });
  folivar.subscribe(['s'], {}, (results) => received.push(results));
  assert.deepEqual(received, [[1]]);
});

test('the ready flag is set and the ready event dispatched once folivar exists', () => {
  const window = new EventTarget();
  window.webkit = { messageHandlers: { folivar: { postMessage() {} } } };
  window.folivar = 'previous value';
  const seen = [];
  window.addEventListener('folivar-ready', (event) => {
    seen.push({
      ready: window.__folivar_ready__,
      hasFolivar: typeof window.folivar.get === 'function',
      bubbles: event.bubbles,
      cancelable: event.cancelable,
    });
  });
  vm.runInContext(source, vm.createContext({ window, Event, Error, Map, Promise }));
  assert.deepEqual(seen, [{ ready: true, hasFolivar: true, bubbles: false, cancelable: false }]);
  // The page's first script runs after the injected one and finds the flag already set.
  assert.equal(vm.runInContext('window.__folivar_ready__',
    vm.createContext({ window })), true);
});

test('the script keeps its state private to its document', () => {
  const { context } = freshDocument();
  for (const name of ['pending', 'requestId', 'subscriptions', 'nextId', 'secret']) {
    assert.equal(vm.runInContext(`typeof ${name}`, context), 'undefined', name);
  }
});
