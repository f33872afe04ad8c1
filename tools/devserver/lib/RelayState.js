'use strict';
// Everything the relay keeps: the users it has seen, every store's documents (one Automerge
// document per key), the deleted keys' last documents, each user's role per store, and the
// open invitations. It is written to its folder as it changes (documents as Automerge files,
// the rest in state.json), so a restart keeps all of it.
//
// Changes are written in batches after the frame that made them has been handled, never
// while a frame is handled: every file is replaced through a temporary one that is flushed
// to disk first, and the folders that gained entries are flushed too. The previous state.json
// is kept beside the new one, so an empty or cut-short state.json (a crash of the machine at
// the wrong moment) still leaves a good copy to start from. `persisted()` tells when the
// changes made so far are on disk, so that the relay confirms only what it would keep.
//
// File names are hashes of the ids, never the ids themselves, so no store id or document key
// can name a path outside the folder.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const crypto = require('node:crypto');
const A = require('@automerge/automerge');

const STATE_FILE = 'state.json';
const PREVIOUS_STATE_FILE = 'state.json.previous';
const INVITE_LIFETIME_MS = 7 * 24 * 60 * 60 * 1000;
// Files written at once: enough to overlap the disk flushes, few enough for the open-file limit.
const PARALLEL_WRITES = 16;
const RETRY_DELAY_MS = 1000;

function hashName(text) {
  return crypto.createHash('sha256').update(text).digest('hex').slice(0, 40);
}

async function syncPath(file) {
  const handle = await fsp.open(file, 'r');
  try {
    await handle.sync();
  } finally {
    await handle.close();
  }
}

// Only one batch is written at a time, so one temporary name per file is enough.
async function writeDurably(file, data) {
  const temporary = `${file}.tmp`;
  const handle = await fsp.open(temporary, 'w');
  try {
    await handle.writeFile(data);
    await handle.sync();
  } finally {
    await handle.close();
  }
  await fsp.rename(temporary, file);
}

async function inParallel(items, limit, work) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await work(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

class StoreRecord {
  constructor(id) {
    this.id = id;
    this.folder = hashName(id);
    this.roles = new Map(); // userId -> role, in the order people got access
    this.docs = new Map(); // key -> Automerge document
    this.tombstones = new Map(); // key -> the document as it was when it was deleted
  }
}

class RelayState {
  constructor(directory, log = () => {}) {
    this.directory = directory;
    this.log = log;
    this.users = new Map(); // userId -> e-mail
    this.stores = new Map(); // store id -> StoreRecord
    this.invites = new Map(); // invite id -> { id, storeId, role, email, inviterId, inviterEmail, expiresAt }
    this.unsavedDocuments = new Map(); // StoreRecord -> keys whose file is behind
    this.stateUnsaved = false;
    this.changeCount = 0;
    this.savedCount = 0;
    this.waiters = []; // { count, resolve }: callers of persisted()
    this.batchScheduled = false;
    this.writing = Promise.resolve();
    this.stateFileGood = false; // whether state.json is one this process read or wrote whole
    fs.mkdirSync(path.join(directory, 'stores'), { recursive: true });
    this.load();
  }

  // --- users ---

  rememberUser(userId, email) {
    if (this.users.get(userId) === email) return;
    this.users.set(userId, email);
    this.stateChanged();
  }

  // --- stores and roles ---

  getStore(storeId) {
    return this.stores.get(storeId) ?? null;
  }

  createStore(storeId, ownerId) {
    const store = new StoreRecord(storeId);
    store.roles.set(ownerId, 'owner');
    this.stores.set(storeId, store);
    fs.mkdirSync(this.storeFolder(store), { recursive: true });
    this.stateChanged();
    return store;
  }

  setRole(store, userId, role) {
    store.roles.set(userId, role);
    this.stateChanged();
  }

  removeRole(store, userId) {
    store.roles.delete(userId);
    this.stateChanged();
  }

  // --- documents ---

  putDocument(store, key, doc) {
    const isNewKey = !store.docs.has(key);
    store.docs.set(key, doc);
    this.documentChanged(store, key);
    if (store.tombstones.delete(key) || isNewKey) this.stateChanged();
  }

  deleteDocument(store, key) {
    const doc = store.docs.get(key);
    if (!doc) return false;
    store.docs.delete(key);
    store.tombstones.set(key, doc);
    this.stateChanged();
    return true;
  }

  // --- invitations ---

  addInvite(invite) {
    this.invites.set(invite.id, invite);
    this.stateChanged();
  }

  removeInvites(predicate) {
    let removed = false;
    for (const [id, invite] of this.invites) {
      if (predicate(invite)) {
        this.invites.delete(id);
        removed = true;
      }
    }
    if (removed) this.stateChanged();
  }

  // --- files ---

  storeFolder(store) {
    return path.join(this.directory, 'stores', store.folder);
  }

  documentFile(store, key) {
    return path.join(this.storeFolder(store), `${hashName(key)}.automerge`);
  }

  // --- writing ---

  documentChanged(store, key) {
    if (!this.unsavedDocuments.has(store)) this.unsavedDocuments.set(store, new Set());
    this.unsavedDocuments.get(store).add(key);
    this.changed();
  }

  stateChanged() {
    this.stateUnsaved = true;
    this.changed();
  }

  changed() {
    this.changeCount += 1;
    if (this.batchScheduled) return;
    this.batchScheduled = true;
    // After the current frame (and any others already read) has been handled.
    setImmediate(() => {
      this.writing = this.writing.then(() => this.writeBatch());
    });
  }

  // Resolves once every change made before the call is on disk.
  persisted() {
    if (this.savedCount >= this.changeCount) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ count: this.changeCount, resolve }));
  }

  // Waits for the writes scheduled so far, for a clean shutdown.
  async flush() {
    await this.persisted();
  }

  async writeBatch() {
    this.batchScheduled = false;
    const upTo = this.changeCount;
    const documents = this.unsavedDocuments;
    const writeState = this.stateUnsaved;
    this.unsavedDocuments = new Map();
    this.stateUnsaved = false;
    // The bytes are taken now: later changes belong to the next batch.
    const files = [];
    for (const [store, keys] of documents) {
      for (const key of keys) {
        const doc = store.docs.get(key) ?? store.tombstones.get(key);
        if (doc) files.push({ store, key, file: this.documentFile(store, key), bytes: A.save(doc) });
      }
    }
    const stateText = writeState ? this.stateText() : null;
    try {
      await inParallel(files, PARALLEL_WRITES, ({ file, bytes }) => writeDurably(file, bytes));
      const folders = [...new Set(files.map(({ store }) => this.storeFolder(store)))];
      if (writeState) folders.push(path.join(this.directory, 'stores'));
      await inParallel(folders, PARALLEL_WRITES, syncPath);
      if (stateText !== null) await this.writeStateFile(stateText);
    } catch (error) {
      this.log(`could not save the relay's data, trying again: ${error.message}`);
      for (const { store, key } of files) {
        if (!this.unsavedDocuments.has(store)) this.unsavedDocuments.set(store, new Set());
        this.unsavedDocuments.get(store).add(key);
      }
      if (writeState) this.stateUnsaved = true;
      setTimeout(() => this.changed(), RETRY_DELAY_MS);
      return;
    }
    this.savedCount = Math.max(this.savedCount, upTo);
    const waiting = this.waiters;
    this.waiters = waiting.filter(({ count }) => count > this.savedCount);
    for (const { count, resolve } of waiting) if (count <= this.savedCount) resolve();
  }

  stateText() {
    const stores = Object.fromEntries([...this.stores.values()].map((store) => [store.id, {
      roles: [...store.roles],
      keys: [...store.docs.keys()],
      deletedKeys: [...store.tombstones.keys()],
    }]));
    const state = {
      version: 1,
      users: Object.fromEntries(this.users),
      stores,
      invites: [...this.invites.values()],
    };
    return JSON.stringify(state, null, 1);
  }

  async writeStateFile(text) {
    const file = path.join(this.directory, STATE_FILE);
    const temporary = `${file}.tmp`;
    const handle = await fsp.open(temporary, 'w');
    try {
      await handle.writeFile(text);
      await handle.sync();
    } finally {
      await handle.close();
    }
    // A damaged state.json is not kept as the previous copy: the good one stays.
    if (this.stateFileGood) await fsp.rename(file, path.join(this.directory, PREVIOUS_STATE_FILE));
    await fsp.rename(temporary, file);
    await syncPath(this.directory);
    this.stateFileGood = true;
  }

  // --- reading ---

  // The newest state file that reads whole: state.json, else the copy kept before it.
  readStateFile() {
    for (const name of [STATE_FILE, PREVIOUS_STATE_FILE]) {
      const file = path.join(this.directory, name);
      if (!fs.existsSync(file)) continue;
      try {
        const state = JSON.parse(fs.readFileSync(file, 'utf8'));
        if (!isObject(state)) throw new Error('not a JSON object');
        if (name === STATE_FILE) {
          this.stateFileGood = true;
        } else {
          this.log(`starting from ${PREVIOUS_STATE_FILE}`);
        }
        return state;
      } catch (error) {
        this.log(`could not read ${name}: ${error.message}`);
      }
    }
    return null;
  }

  load() {
    const state = this.readStateFile();
    if (!state) return;
    for (const [userId, email] of Object.entries(state.users ?? {})) this.users.set(userId, email);
    for (const [storeId, saved] of Object.entries(state.stores ?? {})) {
      const store = new StoreRecord(storeId);
      for (const [userId, role] of saved.roles ?? []) store.roles.set(userId, role);
      this.loadDocuments(store, saved.keys ?? [], store.docs);
      this.loadDocuments(store, saved.deletedKeys ?? [], store.tombstones);
      this.stores.set(storeId, store);
    }
    // Invitations saved before they had an expiry get their full lifetime from now.
    const now = Date.now();
    for (const invite of state.invites ?? []) {
      this.invites.set(invite.id, { ...invite, expiresAt: invite.expiresAt ?? now + INVITE_LIFETIME_MS });
    }
  }

  loadDocuments(store, keys, into) {
    for (const key of keys) {
      const file = this.documentFile(store, key);
      try {
        into.set(key, A.load(fs.readFileSync(file)));
      } catch (error) {
        this.log(`could not load document ${JSON.stringify(key)} of store ${JSON.stringify(store.id)}: ${error.message}`);
      }
    }
  }
}

module.exports = { RelayState, INVITE_LIFETIME_MS };
