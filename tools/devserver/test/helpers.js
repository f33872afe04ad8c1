'use strict';
// Test fixtures: a real devserver process on free loopback ports, and a device that talks to
// it the way the application's sync engine does, with the reference Automerge package.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const assert = require('node:assert/strict');
const A = require('@automerge/automerge');

const SERVER = path.join(__dirname, '..', 'index.js');
const READY_LINE = /^devserver ready relay=(ws:\/\/127\.0\.0\.1:\d+) auth=(http:\/\/127\.0\.0\.1:\d+)$/;

// Every folder made here goes when the test process ends, whether its tests passed or not.
const madeFolders = [];
process.on('exit', () => {
  for (const folder of madeFolders) fs.rmSync(folder, { recursive: true, force: true });
});

function temporaryDirectory() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'folivar-devserver-test-'));
  madeFolders.push(folder);
  return folder;
}

// Starts the server and resolves once it printed its ready line.
function startServer({ data, liveMode = 'changes', allowAnonymous = false, env = {}, extraArgs = [] } = {}) {
  const args = [SERVER, '--relay-port', '0', '--auth-port', '0', '--data', data, '--live-mode', liveMode,
    '--exit-on-stdin-close'];
  if (allowAnonymous) args.push('--allow-anonymous');
  args.push(...extraArgs);
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  // A failed test must not keep the test process alive: the server's handles do not hold it,
  // and when the test process ends, the server sees its standard input close and exits.
  child.unref();
  for (const stream of [child.stdin, child.stdout, child.stderr]) stream.unref();
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`devserver did not start:\n${stderr}`)), 30000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`devserver exited with ${code}:\n${stderr}`));
    });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = READY_LINE.exec(line);
      if (!match) {
        reject(new Error(`unexpected first line: ${line}`));
        return;
      }
      resolve({
        relayUrl: match[1],
        authUrl: match[2],
        process: child,
        stderr: () => stderr,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null) { done(); return; }
          child.removeAllListeners('exit');
          child.ref();
          child.once('exit', () => done());
          child.kill('SIGTERM');
        }),
      });
    });
  });
}

async function tokenFor(authUrl, email) {
  const response = await fetch(`${authUrl}/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email }),
  });
  if (response.status !== 200) throw new Error(`token request failed: ${response.status}`);
  return response.json();
}

async function waitUntil(condition, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const toBase64 = (bytes) => Buffer.from(bytes).toString('base64');
const fromBase64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));

// One device: local stores of Automerge documents (value under the root key "value"), one
// relay connection, and the client side of the sync, live and sharing messages.
class Device {
  constructor(name) {
    this.name = name;
    this.deviceId = `device_${crypto.randomUUID()}`;
    this.stores = new Map(); // store id -> Map key -> { doc, syncState }
    this.received = []; // every message from the relay, in order
    this.frameSizes = []; // the size in bytes of every frame from the relay, in order
    this.pending = new Map(); // request id -> { resolve, reject }
  }

  store(storeId) {
    if (!this.stores.has(storeId)) this.stores.set(storeId, new Map());
    return this.stores.get(storeId);
  }

  entry(storeId, key) {
    const store = this.store(storeId);
    if (!store.has(key)) store.set(key, { doc: A.init(), syncState: A.initSyncState() });
    return store.get(key);
  }

  value(storeId, key) {
    return this.stores.get(storeId)?.get(key)?.doc.value;
  }

  heads(storeId, key) {
    const entry = this.stores.get(storeId)?.get(key);
    return entry ? A.getHeads(entry.doc) : null;
  }

  headsMap(storeId) {
    return Object.fromEntries([...this.store(storeId)].map(([key, { doc }]) => [key, A.getHeads(doc)]));
  }

  // --- connection ---

  connect(relayUrl, { token, header = true, query = true } = {}) {
    const url = new URL(relayUrl);
    url.searchParams.set('deviceId', this.deviceId);
    if (token && query) url.searchParams.set('token', token);
    const headers = token && header ? { Authorization: `Bearer ${token}` } : {};
    this.socket = new WebSocket(url, { headers });
    this.socket.on('message', (data) => {
      this.frameSizes.push(data.length);
      this.handle(JSON.parse(data.toString('utf8')));
    });
    return new Promise((resolve, reject) => {
      this.socket.once('open', resolve);
      this.socket.once('error', reject);
      this.socket.once('unexpected-response', (request, response) => reject(new Error(`HTTP ${response.statusCode}`)));
    });
  }

  disconnect() {
    if (!this.socket || this.socket.readyState === WebSocket.CLOSED) return Promise.resolve();
    return new Promise((resolve) => {
      this.socket.once('close', resolve);
      this.socket.close();
    });
  }

  send(message) {
    this.socket.send(typeof message === 'string' || Buffer.isBuffer(message) ? message : JSON.stringify(message));
  }

  // Waits for the next message (after those already seen) that matches.
  async next(predicate, what, timeoutMs = 15000) {
    const start = this.seen ?? 0;
    let found = null;
    await waitUntil(() => {
      found = this.received.slice(start).find(predicate) ?? null;
      return found !== null;
    }, `${this.name}: ${what}`, timeoutMs);
    this.seen = this.received.indexOf(found) + 1;
    return found;
  }

  mark() {
    this.seen = this.received.length;
  }

  // --- sync ---

  write(storeId, key, value) {
    const entry = this.entry(storeId, key);
    entry.doc = A.change(entry.doc, (doc) => { doc.value = value; });
  }

  // Writes and pushes a key, as a page's write does while connected.
  push(storeId, key, value) {
    this.write(storeId, key, value);
    const changes = this.syncMessages(storeId, [key]);
    if (changes.length > 0) this.send({ type: 'changes', store: storeId, changes });
  }

  deleteKey(storeId, key) {
    this.store(storeId).delete(key);
    this.send({ type: 'changes', store: storeId, changes: [], deletions: [key] });
  }

  syncStart(storeId) {
    this.mark();
    this.send({ type: 'sync_start', store: storeId, heads: this.headsMap(storeId) });
  }

  // Starts the exchange and waits until the relay's heads cover everything this device has.
  async sync(storeId) {
    this.syncStart(storeId);
    await this.settled(storeId);
  }

  async settled(storeId, timeoutMs = 15000) {
    await waitUntil(() => {
      const complete = this.received.findLast((m) => m.type === 'sync_complete' && m.store === storeId);
      if (!complete) return false;
      return [...this.store(storeId)].every(([key, { doc }]) => {
        const relayHeads = Object.hasOwn(complete.heads, key) ? complete.heads[key] : [];
        return A.getHeads(doc).every((hash) => relayHeads.includes(hash));
      });
    }, `${this.name}: sync_complete for ${storeId}`, timeoutMs);
  }

  syncMessages(storeId, keys) {
    const changes = [];
    for (const key of keys) {
      const entry = this.stores.get(storeId)?.get(key);
      if (!entry) continue;
      let message;
      [entry.syncState, message] = A.generateSyncMessage(entry.doc, entry.syncState);
      if (message) changes.push({ doc: key, data: toBase64(message) });
    }
    return changes;
  }

  applySyncMessages(storeId, changes, replyType = 'changes') {
    const keys = [];
    for (const { doc: key, data } of changes) {
      const entry = this.entry(storeId, key);
      [entry.doc, entry.syncState] = A.receiveSyncMessage(entry.doc, entry.syncState, fromBase64(data));
      keys.push(key);
    }
    const replies = this.syncMessages(storeId, keys);
    if (replies.length > 0) this.send({ type: replyType, store: storeId, changes: replies });
  }

  handle(message) {
    this.received.push(message);
    const { store } = message;
    switch (message.type) {
      case 'sync_diff': {
        const answers = [];
        for (const key of message.relayNeeds) {
          const entry = this.stores.get(store)?.get(key);
          if (!entry) continue;
          entry.syncState = A.initSyncState();
          answers.push(...this.syncMessages(store, [key]));
        }
        if (answers.length > 0) this.send({ type: 'changes', store, changes: answers });
        break;
      }
      case 'changes':
      case 'live_changes':
        this.applySyncMessages(store, message.changes);
        break;
      case 'live_documents':
        for (const { doc: key, data } of message.documents) {
          const entry = this.entry(store, key);
          entry.doc = A.merge(entry.doc, A.load(fromBase64(data)));
        }
        break;
      case 'live_incremental':
        for (const { doc: key, data } of message.changes) {
          const entry = this.entry(store, key);
          entry.doc = A.loadIncremental(entry.doc, fromBase64(data));
        }
        break;
      case 'live_deletions':
        for (const key of message.deletions) this.stores.get(store)?.delete(key);
        break;
      default:
        break;
    }
    if (typeof message.requestId === 'string' && this.pending.has(message.requestId)) {
      const { resolve, reject } = this.pending.get(message.requestId);
      this.pending.delete(message.requestId);
      if (message.type === 'error') reject(new Error(message.message));
      else resolve(message);
    }
  }

  // --- sharing ---

  request(type, members = {}) {
    const requestId = crypto.randomUUID().toUpperCase();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(requestId);
        reject(new Error(`${this.name}: no response to ${type}`));
      }, 15000);
      this.pending.set(requestId, {
        resolve: (value) => { clearTimeout(timer); resolve(value); },
        reject: (error) => { clearTimeout(timer); reject(error); },
      });
      this.send({ type, ...members, requestId });
    });
  }
}

// Sends what the relay must refuse without answering (a device drops its connection on an
// "error" that answers no request of its own). A sharing request sent after it is answered
// only once the relay has handled it, since one connection's messages are handled in order;
// then the refusal must be in the relay's log. Returns the frames that arrived meanwhile.
async function refusedQuietly(server, device, send, logged, what) {
  const logStart = server.stderr().length;
  const start = device.received.length;
  send();
  const answer = await device.request('stores_list');
  await waitUntil(() => /refused/.test(server.stderr().slice(logStart)) && logged.test(server.stderr().slice(logStart)),
    `${device.name}: refusal of ${what} logged`);
  const frames = device.received.slice(start).filter((m) => m !== answer);
  assert.deepEqual(frames.filter((m) => m.type === 'error'), [], `${what}: no error frame`);
  return frames;
}

module.exports = { refusedQuietly, startServer, tokenFor, temporaryDirectory, waitUntil, Device, toBase64, fromBase64 };
