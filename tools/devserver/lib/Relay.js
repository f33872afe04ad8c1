'use strict';
// The development relay: a WebSocket server that syncs stores between devices and people.
// Each connection is one device of one signed-in user (checked from its token). Per store it
// keeps one Automerge document per key in RelayState, answers a device's sync exchange, and
// forwards every change and deletion to the other connected devices that opened the store and
// may read it. A user reaches a store only through a role: the first user to sync a new store
// id owns it, "_system:<userId>" belongs to that user alone, and others get in by invitation.
// Nothing of a store is ever sent to a connection whose user has no role on it.
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const A = require('@automerge/automerge');
const jwt = require('./jwt');
const { normalizeEmail, isPlausibleEmail, userIdForEmail } = require('./identity');
const { INVITE_LIFETIME_MS } = require('./RelayState');

const LIVE_MODES = ['changes', 'incremental', 'documents'];
const INVITABLE_ROLES = ['read', 'write', 'admin'];
const MANAGING_ROLES = ['owner', 'admin'];
const SYSTEM_PREFIX = '_system:';
const ANONYMOUS_USER = 'anonymous';
// The largest frame either side accepts.
const MAX_FRAME_BYTES = 64 * 1024 * 1024;
// Lists of documents and keys are spread over frames below this size, so that a large store
// never needs a frame near the maximum. Only a single document larger than this goes alone.
const FRAME_LIMIT_BYTES = 8 * 1024 * 1024;

// Raised for a message the relay refuses. Only a sharing request (one carrying a "requestId")
// gets it back as an "error"; any other refusal is logged here, because a device drops and
// redoes its connection on a frame it cannot match to a request.
class RelayError extends Error {}

const isText = (value) => typeof value === 'string';
const isTextList = (value) => Array.isArray(value) && value.every(isText);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isHashList = (value) => Array.isArray(value) && value.every((hash) => isText(hash) && /^[0-9a-f]{64}$/.test(hash));

function requireText(message, member) {
  if (!isText(message[member])) throw new RelayError(`Invalid message: "${member}" must be a string`);
  return message[member];
}

// Strict standard base64: any character outside the alphabet, or a bad length, is refused.
function decodeBase64(text) {
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  return new Uint8Array(Buffer.from(text, 'base64'));
}

const encodeBase64 = (bytes) => Buffer.from(bytes).toString('base64');

// The request target as a URL, or null when it is none (such as "//[").
function parseTarget(target) {
  try {
    return new URL(target, 'ws://127.0.0.1');
  } catch {
    return null;
  }
}

function refuseUpgrade(socket, status) {
  socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function sameHeads(a, b) {
  if (a.length !== b.length) return false;
  const set = new Set(a);
  return b.every((hash) => set.has(hash));
}

class Connection {
  constructor(socket, userId, email, deviceId) {
    this.socket = socket;
    this.userId = userId;
    this.email = email;
    this.deviceId = deviceId;
    this.openStores = new Set(); // stores this device has synced on this connection
    this.syncStates = new Map(); // store id -> (key -> { state, theirHeads })
  }

  send(message) {
    if (this.socket.readyState === this.socket.OPEN) this.socket.send(JSON.stringify(message));
  }

  // Sends `fields` with the list `entries` under `member`, in as many frames as keep each one
  // below FRAME_LIMIT_BYTES. Each frame is a complete message of its own.
  sendInFrames(fields, member, entries) {
    const overhead = Buffer.byteLength(JSON.stringify({ ...fields, [member]: [] }));
    let frame = [];
    let size = overhead;
    for (const entry of entries) {
      const entrySize = Buffer.byteLength(JSON.stringify(entry)) + 1;
      if (frame.length > 0 && size + entrySize > FRAME_LIMIT_BYTES) {
        this.send({ ...fields, [member]: frame });
        frame = [];
        size = overhead;
      }
      frame.push(entry);
      size += entrySize;
    }
    if (frame.length > 0) this.send({ ...fields, [member]: frame });
  }

  peerFor(storeId, key) {
    let states = this.syncStates.get(storeId);
    if (!states) {
      states = new Map();
      this.syncStates.set(storeId, states);
    }
    let peer = states.get(key);
    if (!peer) {
      // draft: the empty document the relay syncs into while it has nothing for the key yet.
      peer = { state: A.initSyncState(), theirHeads: null, draft: null };
      states.set(key, peer);
    }
    return peer;
  }

  forgetPeer(storeId, key) {
    this.syncStates.get(storeId)?.delete(key);
  }

  closeStore(storeId) {
    this.openStores.delete(storeId);
    this.syncStates.delete(storeId);
  }
}

class Relay {
  constructor({ state, secret, liveMode = 'changes', allowAnonymous = false, log = () => {} }) {
    if (!LIVE_MODES.includes(liveMode)) throw new Error(`Unknown live mode: ${liveMode}`);
    this.state = state;
    this.secret = secret;
    this.liveMode = liveMode;
    this.allowAnonymous = allowAnonymous;
    this.log = log;
    this.connections = new Set();
    this.server = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_BYTES });
  }

  // --- connecting ---

  // Called for every HTTP upgrade request of the relay's HTTP server.
  handleUpgrade(request, socket, head) {
    // Once the HTTP server hands the socket over it no longer listens for its errors: a peer
    // that resets the connection now would otherwise bring the whole process down.
    socket.on('error', (error) => this.log(`upgrade socket error: ${error.message}`));
    const url = parseTarget(request.url);
    if (!url) {
      refuseUpgrade(socket, '400 Bad Request');
      return;
    }
    const identity = this.authenticate(request, url);
    if (!identity) {
      refuseUpgrade(socket, '401 Unauthorized');
      return;
    }
    this.server.handleUpgrade(request, socket, head, (webSocket) => {
      const deviceId = url.searchParams.get('deviceId') ?? '';
      this.accept(new Connection(webSocket, identity.userId, identity.email, deviceId));
    });
  }

  authenticate(request, url) {
    const header = request.headers.authorization;
    let token = url.searchParams.get('token');
    if (isText(header) && header.startsWith('Bearer ')) token = header.slice('Bearer '.length).trim();
    if (token === null || token === '') {
      return this.allowAnonymous ? { userId: ANONYMOUS_USER, email: '' } : null;
    }
    const payload = jwt.verify(token, this.secret);
    return payload ? { userId: payload.sub, email: normalizeEmail(payload.email) } : null;
  }

  accept(connection) {
    this.connections.add(connection);
    if (connection.userId !== ANONYMOUS_USER) this.state.rememberUser(connection.userId, connection.email);
    this.log(`device ${connection.deviceId} of ${connection.userId} connected`);
    connection.socket.on('message', (data) => this.receive(connection, data));
    connection.socket.on('close', () => {
      this.connections.delete(connection);
      this.log(`device ${connection.deviceId} of ${connection.userId} disconnected`);
    });
    connection.socket.on('error', (error) => this.log(`socket error: ${error.message}`));
  }

  close() {
    for (const connection of this.connections) connection.socket.terminate();
    this.server.close();
  }

  // --- receiving ---

  receive(connection, data) {
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      this.refuse(connection, null, 'Invalid message: not JSON');
      return;
    }
    if (!isObject(message) || !isText(message.type)) {
      this.refuse(connection, isObject(message) ? message : null, 'Invalid message: expected an object with a "type"');
      return;
    }
    const handler = Object.hasOwn(this.handlers, message.type) ? this.handlers[message.type] : null;
    try {
      if (!handler) throw new RelayError(`Unknown message type: ${message.type}`);
      handler.call(this, connection, message);
    } catch (error) {
      if (!(error instanceof RelayError)) this.log(`error handling ${message.type}: ${error.stack}`);
      this.refuse(connection, message, error instanceof RelayError ? error.message : 'Internal relay error');
    }
  }

  // Answers a refused sharing request with an "error" carrying its request id; refusals of
  // anything else are only logged, and the connection goes on.
  refuse(connection, message, text) {
    if (message && isText(message.requestId)) {
      const reply = { type: 'error', requestId: message.requestId, message: text };
      if (isText(message.store)) reply.store = message.store;
      connection.send(reply);
      return;
    }
    const what = message && isText(message.type) ? `${message.type} ` : '';
    this.log(`refused ${what}from device ${connection.deviceId} of ${connection.userId}: ${text}`);
  }

  // --- access ---

  roleOf(store, userId) {
    return store.roles.get(userId) ?? null;
  }

  // The store a user may sync, created (and owned by them) when nobody has synced it before.
  storeForSync(connection, storeId) {
    if (storeId.startsWith(SYSTEM_PREFIX) && storeId.slice(SYSTEM_PREFIX.length) !== connection.userId) {
      throw new RelayError(`Access denied to store: ${storeId}`);
    }
    const store = this.state.getStore(storeId) ?? this.state.createStore(storeId, connection.userId);
    const role = this.roleOf(store, connection.userId);
    if (!role) throw new RelayError(`Access denied to store: ${storeId}`);
    return { store, role };
  }

  // An existing store the user has a role on; the same answer whether it exists or not, so
  // that nobody learns of other people's stores.
  storeWithAccess(connection, storeId) {
    const store = this.state.getStore(storeId);
    const role = store ? this.roleOf(store, connection.userId) : null;
    if (!role) throw new RelayError(`Access denied to store: ${storeId}`);
    return { store, role };
  }

  // The other connections that opened the store and whose user may still read it.
  audience(store, sender) {
    return [...this.connections].filter((connection) => connection !== sender
      && connection.openStores.has(store.id) && this.roleOf(store, connection.userId));
  }

  // --- sync exchange ---

  syncStart(connection, message) {
    const storeId = requireText(message, 'store');
    const heads = message.heads;
    if (!isObject(heads) || !Object.values(heads).every(isHashList)) {
      throw new RelayError('Invalid message: "heads" must map document keys to lists of hex hashes');
    }
    const { store } = this.storeForSync(connection, storeId);
    connection.closeStore(storeId);
    connection.openStores.add(storeId);

    const relayNeeds = [];
    const clientNeeds = [];
    const deletedHere = [];
    for (const [key, clientHeads] of Object.entries(heads)) {
      const doc = store.docs.get(key);
      const tombstone = store.tombstones.get(key);
      if (!doc && tombstone && A.hasHeads(tombstone, clientHeads)) {
        // The device holds nothing newer than what was deleted: it missed the deletion.
        deletedHere.push(key);
      } else if (!doc || !A.hasHeads(doc, clientHeads)) {
        relayNeeds.push(key);
      }
    }
    for (const [key, doc] of store.docs) {
      const clientHeads = Object.hasOwn(heads, key) ? heads[key] : undefined;
      if (!clientHeads || !sameHeads(A.getHeads(doc), clientHeads)) clientNeeds.push(key);
    }
    connection.send({ type: 'sync_diff', store: storeId, clientNeeds, relayNeeds });
    if (deletedHere.length > 0) connection.sendInFrames({ type: 'live_deletions', store: storeId }, 'deletions', deletedHere);

    const changes = this.syncMessagesFor(connection, store, clientNeeds);
    connection.sendInFrames({ type: 'changes', store: storeId }, 'changes', changes);
    if (changes.length === 0 && relayNeeds.length === 0) this.sendSyncComplete(connection, store);
  }

  changes(connection, message) {
    const storeId = requireText(message, 'store');
    const changes = message.changes;
    const deletions = message.deletions;
    if (!Array.isArray(changes) || !changes.every((c) => isObject(c) && isText(c.doc) && isText(c.data))) {
      throw new RelayError('Invalid message: "changes" must be a list of {"doc", "data"}');
    }
    if (deletions !== undefined && !isTextList(deletions)) {
      throw new RelayError('Invalid message: "deletions" must be a list of strings');
    }
    const { store, role } = this.storeForSync(connection, storeId);
    const readOnly = role === 'read';
    const problems = [];
    const changed = []; // { key, headsBefore }
    const touched = [];

    for (const { doc: key, data } of changes) {
      const bytes = decodeBase64(data);
      if (!bytes) {
        problems.push(`Invalid base64 for ${key}`);
        continue;
      }
      let decoded;
      try {
        decoded = A.decodeSyncMessage(bytes);
      } catch {
        problems.push(`Invalid sync message for ${key}`);
        continue;
      }
      if (readOnly && decoded.changes.length > 0) {
        problems.push(`Read-only access to store: ${storeId}`);
        continue;
      }
      const peer = connection.peerFor(storeId, key);
      const before = store.docs.get(key) ?? peer.draft ?? A.init();
      const headsBefore = A.getHeads(before);
      let after;
      try {
        [after, peer.state] = A.receiveSyncMessage(before, peer.state, bytes);
      } catch (error) {
        problems.push(`Could not apply sync message for ${key}: ${error.message}`);
        continue;
      }
      peer.theirHeads = decoded.heads;
      touched.push(key);
      if (!sameHeads(headsBefore, A.getHeads(after))) {
        this.state.putDocument(store, key, after);
        peer.draft = null;
        changed.push({ key, headsBefore });
      } else if (store.docs.has(key)) {
        // Same content, but only the returned document object is current from now on.
        store.docs.set(key, after);
      } else {
        peer.draft = after;
      }
    }

    const replies = this.syncMessagesFor(connection, store, touched);
    connection.sendInFrames({ type: 'changes', store: storeId }, 'changes', replies);

    const deleted = [];
    if (deletions && deletions.length > 0) {
      if (readOnly) {
        problems.push(`Read-only access to store: ${storeId}`);
      } else {
        for (const key of deletions) {
          if (this.state.deleteDocument(store, key)) deleted.push(key);
          for (const other of this.connections) other.forgetPeer(storeId, key);
        }
      }
    }

    this.forward(connection, store, changed, deleted);

    const agreed = touched.every((key) => {
      const peer = connection.peerFor(storeId, key);
      const doc = store.docs.get(key);
      return peer.theirHeads !== null && sameHeads(doc ? A.getHeads(doc) : [], peer.theirHeads);
    });
    if (agreed) this.sendSyncComplete(connection, store);
    if (problems.length > 0) {
      this.refuse(connection, message, [...new Set(problems)].join('; '));
    }
  }

  // The relay's next sync message for each key that has one, as {"doc", "data"} entries.
  syncMessagesFor(connection, store, keys) {
    const entries = [];
    for (const key of keys) {
      const peer = connection.peerFor(store.id, key);
      const doc = store.docs.get(key) ?? peer.draft;
      if (!doc) continue;
      let message;
      [peer.state, message] = A.generateSyncMessage(doc, peer.state);
      if (message) entries.push({ doc: key, data: encodeBase64(message) });
    }
    return entries;
  }

  // Sent once these heads are on disk: the device then counts its changes as kept.
  sendSyncComplete(connection, store) {
    const heads = Object.fromEntries([...store.docs].map(([key, doc]) => [key, A.getHeads(doc)]));
    this.state.persisted().then(() => connection.send({ type: 'sync_complete', store: store.id, heads }));
  }

  // --- live updates ---

  forward(sender, store, changed, deleted) {
    if (changed.length === 0 && deleted.length === 0) return;
    for (const connection of this.audience(store, sender)) {
      if (changed.length > 0) this.sendLiveUpdate(connection, store, changed);
      if (deleted.length > 0) connection.sendInFrames({ type: 'live_deletions', store: store.id }, 'deletions', deleted);
    }
  }

  sendLiveUpdate(connection, store, changed) {
    if (this.liveMode === 'changes') {
      const changes = this.syncMessagesFor(connection, store, changed.map((c) => c.key));
      connection.sendInFrames({ type: 'live_changes', store: store.id }, 'changes', changes);
      return;
    }
    if (this.liveMode === 'documents') {
      const documents = changed.map(({ key }) => ({ doc: key, data: encodeBase64(A.save(store.docs.get(key))) }));
      connection.sendInFrames({ type: 'live_documents', store: store.id }, 'documents', documents);
      return;
    }
    const changes = changed.map(({ key, headsBefore }) => ({
      doc: key,
      data: encodeBase64(A.saveSince(store.docs.get(key), headsBefore)),
    }));
    connection.sendInFrames({ type: 'live_incremental', store: store.id }, 'changes', changes);
  }

  // --- sharing ---

  shareList(connection, message) {
    const storeId = requireText(message, 'storeId');
    const { store } = this.storeWithAccess(connection, storeId);
    const permissions = [...store.roles].map(([userId, role]) => ({
      userId, email: this.state.users.get(userId) ?? '', role,
    }));
    connection.send({ type: 'share_list_response', requestId: message.requestId, storeId, permissions });
  }

  shareInvite(connection, message) {
    const storeId = requireText(message, 'storeId');
    const email = normalizeEmail(requireText(message, 'email'));
    const role = requireText(message, 'role');
    const { store } = this.managedStore(connection, storeId);
    if (storeId.startsWith(SYSTEM_PREFIX)) throw new RelayError('The system store cannot be shared');
    if (!isPlausibleEmail(email)) throw new RelayError(`Invalid e-mail address: ${email}`);
    if (!INVITABLE_ROLES.includes(role)) throw new RelayError(`Invalid role: ${role}`);
    if (this.roleOf(store, userIdForEmail(email)) === 'owner') throw new RelayError('The owner already has access');
    // A new invitation replaces an open one for the same person and store.
    this.state.removeInvites((invite) => invite.storeId === storeId && invite.email === email);
    const invite = {
      id: `invite_${crypto.randomUUID()}`,
      storeId,
      role,
      email,
      inviterId: connection.userId,
      inviterEmail: connection.email,
      expiresAt: Date.now() + INVITE_LIFETIME_MS,
    };
    this.state.addInvite(invite);
    connection.send({ type: 'share_invited', requestId: message.requestId, storeId, inviteId: invite.id });
  }

  shareRevoke(connection, message) {
    const storeId = requireText(message, 'storeId');
    const userId = requireText(message, 'userId');
    const { store } = this.managedStore(connection, storeId);
    const role = this.roleOf(store, userId);
    if (!role) throw new RelayError(`User has no access to store: ${storeId}`);
    if (role === 'owner') throw new RelayError('The owner\'s access cannot be revoked');
    this.state.removeRole(store, userId);
    // Neither the invitations to the revoked member nor those they issued stay open: either
    // would let them back in.
    this.state.removeInvites((invite) => invite.storeId === storeId
      && (userIdForEmail(invite.email) === userId || invite.inviterId === userId));
    for (const other of this.connections) {
      if (other.userId === userId) other.closeStore(storeId);
    }
    connection.send({ type: 'share_revoked', requestId: message.requestId, storeId, userId });
  }

  invitesList(connection, message) {
    this.removeVoidInvites();
    const invites = [...this.state.invites.values()]
      .filter((invite) => invite.email === connection.email && connection.email !== '')
      .map(({ id, storeId, role, inviterEmail }) => ({ id, storeId, role, inviterEmail }));
    connection.send({ type: 'invites_list_response', requestId: message.requestId, invites });
  }

  inviteAccept(connection, message) {
    const inviteId = requireText(message, 'inviteId');
    const invite = this.state.invites.get(inviteId);
    if (!invite || invite.email !== connection.email || connection.email === '') {
      throw new RelayError(`Invite not found: ${inviteId}`);
    }
    const store = this.state.getStore(invite.storeId);
    this.state.removeInvites((candidate) => candidate.id === inviteId);
    if (!store) throw new RelayError(`Store not found: ${invite.storeId}`);
    if (this.isExpired(invite)) throw new RelayError(`Invite expired: ${inviteId}`);
    if (!this.inviterStillManages(invite)) throw new RelayError(`Invite not found: ${inviteId}`);
    const before = this.roleOf(store, connection.userId);
    if (before !== 'owner' && before !== invite.role) {
      this.state.setRole(store, connection.userId, invite.role);
      this.cancelInvitesIssuedBy(store.id, connection.userId);
    }
    const role = this.roleOf(store, connection.userId);
    connection.send({ type: 'invite_accepted', requestId: message.requestId, storeId: store.id, role });
  }

  storesList(connection, message) {
    const stores = [];
    for (const store of this.state.stores.values()) {
      const role = this.roleOf(store, connection.userId);
      if (role) stores.push({ id: store.id, role });
    }
    connection.send({ type: 'stores_list_response', requestId: message.requestId, stores });
  }

  // --- invitations ---

  isExpired(invite) {
    return !(invite.expiresAt > Date.now());
  }

  // An invitation holds only while the member who issued it may still manage the store.
  inviterStillManages(invite) {
    const store = this.state.getStore(invite.storeId);
    return Boolean(store) && MANAGING_ROLES.includes(this.roleOf(store, invite.inviterId));
  }

  // A member's invitations were issued under the role they had; a new role voids them.
  cancelInvitesIssuedBy(storeId, userId) {
    this.state.removeInvites((invite) => invite.storeId === storeId && invite.inviterId === userId);
  }

  removeVoidInvites() {
    this.state.removeInvites((invite) => this.isExpired(invite) || !this.inviterStillManages(invite));
  }

  managedStore(connection, storeId) {
    const access = this.storeWithAccess(connection, storeId);
    if (!MANAGING_ROLES.includes(access.role)) {
      throw new RelayError('Only the owner or an admin may manage access to this store');
    }
    return access;
  }
}

// Sharing requests must carry the id their response repeats.
function withRequestId(handler) {
  return function handle(connection, message) {
    requireText(message, 'requestId');
    return handler.call(this, connection, message);
  };
}

Relay.prototype.handlers = {
  sync_start: Relay.prototype.syncStart,
  changes: Relay.prototype.changes,
  share_list: withRequestId(Relay.prototype.shareList),
  share_invite: withRequestId(Relay.prototype.shareInvite),
  share_revoke: withRequestId(Relay.prototype.shareRevoke),
  invites_list: withRequestId(Relay.prototype.invitesList),
  invite_accept: withRequestId(Relay.prototype.inviteAccept),
  stores_list: withRequestId(Relay.prototype.storesList),
};

module.exports = { Relay, LIVE_MODES };
