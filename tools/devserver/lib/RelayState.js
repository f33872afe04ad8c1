'use strict';
// Everything the relay keeps: the users it has seen, every store's documents (one Automerge
// document per key), the deleted keys' last documents, each user's role per store, and the
// open invitations. It is written to its folder as it changes (documents as Automerge files,
// the rest in state.json, each file replaced atomically), so a restart keeps all of it.
// File names are hashes of the ids, never the ids themselves, so no store id or document key
// can name a path outside the folder.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const A = require('@automerge/automerge');

const STATE_FILE = 'state.json';

function hashName(text) {
  return crypto.createHash('sha256').update(text).digest('hex').slice(0, 40);
}

function writeAtomically(file, data) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, data);
  fs.renameSync(temporary, file);
}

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
    this.invites = new Map(); // invite id -> { id, storeId, role, email, inviterId, inviterEmail }
    fs.mkdirSync(path.join(directory, 'stores'), { recursive: true });
    this.load();
  }

  // --- users ---

  rememberUser(userId, email) {
    if (this.users.get(userId) === email) return;
    this.users.set(userId, email);
    this.saveState();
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
    this.saveState();
    return store;
  }

  setRole(store, userId, role) {
    store.roles.set(userId, role);
    this.saveState();
  }

  removeRole(store, userId) {
    store.roles.delete(userId);
    this.saveState();
  }

  // --- documents ---

  putDocument(store, key, doc) {
    const isNewKey = !store.docs.has(key);
    store.docs.set(key, doc);
    writeAtomically(this.documentFile(store, key), A.save(doc));
    if (store.tombstones.delete(key) || isNewKey) this.saveState();
  }

  deleteDocument(store, key) {
    const doc = store.docs.get(key);
    if (!doc) return false;
    store.docs.delete(key);
    store.tombstones.set(key, doc);
    this.saveState();
    return true;
  }

  // --- invitations ---

  addInvite(invite) {
    this.invites.set(invite.id, invite);
    this.saveState();
  }

  removeInvites(predicate) {
    let removed = false;
    for (const [id, invite] of this.invites) {
      if (predicate(invite)) {
        this.invites.delete(id);
        removed = true;
      }
    }
    if (removed) this.saveState();
  }

  // --- files ---

  storeFolder(store) {
    return path.join(this.directory, 'stores', store.folder);
  }

  documentFile(store, key) {
    return path.join(this.storeFolder(store), `${hashName(key)}.automerge`);
  }

  saveState() {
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
    writeAtomically(path.join(this.directory, STATE_FILE), JSON.stringify(state, null, 1));
  }

  load() {
    const file = path.join(this.directory, STATE_FILE);
    if (!fs.existsSync(file)) return;
    const state = JSON.parse(fs.readFileSync(file, 'utf8'));
    for (const [userId, email] of Object.entries(state.users ?? {})) this.users.set(userId, email);
    for (const [storeId, saved] of Object.entries(state.stores ?? {})) {
      const store = new StoreRecord(storeId);
      for (const [userId, role] of saved.roles ?? []) store.roles.set(userId, role);
      this.loadDocuments(store, saved.keys ?? [], store.docs);
      this.loadDocuments(store, saved.deletedKeys ?? [], store.tombstones);
      this.stores.set(storeId, store);
    }
    for (const invite of state.invites ?? []) this.invites.set(invite.id, invite);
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

module.exports = { RelayState };
