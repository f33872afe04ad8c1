// Injected into every document of an app's web view at document start, before the page's own
// scripts. Defines window.folivar: each operation posts {id, type, payload, secret}, the
// payload as JSON text, to the host's "folivar" message handler and returns a promise that the
// host settles through _respond (a request larger than the host reads fails here, unposted, with
// the host's text); live query results arrive through _onPush. The state is private to one
// document.
// The host writes a fresh secret into each document's copy of this script: it is how the host
// tells this document's messages from those of frames and of documents that have gone.
(function () {
  const secret = '__FOLIVAR_DOCUMENT_SECRET__';
  // Taken before the page's own scripts run, which may replace it.
  const stringify = JSON.stringify;
  const pending = new Map();
  let requestId = 0;
  const subscriptions = new Map();
  // The host reads no message larger than this, as UTF-8 JSON text of {id, type, payload}.
  const maxMessageSize = 64 * 1024 * 1024;
  const tooLarge = "Invalid parameter 'payload': larger than 64 MiB";

  function nextId() {
    requestId += 1;
    return requestId;
  }

  // The UTF-8 size of text that JSON.stringify wrote, which holds no lone surrogate.
  function utf8Size(text) {
    let size = text.length;
    for (let i = 0; i < text.length; i++) {
      const unit = text.charCodeAt(i);
      if (unit < 0x80) continue;
      if (unit >= 0xd800 && unit <= 0xdbff) {
        // A pair: four bytes for its two units.
        size += 2;
        i += 1;
      } else {
        size += unit < 0x800 ? 1 : 2;
      }
    }
    return size;
  }

  // Whether the host would refuse the message as too large, counted as the host counts it.
  function exceedsMaxSize(id, type, payloadText) {
    const typeText = typeof type === 'string' ? stringify(type) : '';
    const texts = ['{"id":,"type":,"payload":}', String(id), typeText, payloadText];
    const units = texts.reduce((sum, text) => sum + text.length, 0);
    // Each UTF-16 unit takes one to three bytes, so most messages need no counting.
    if (units > maxMessageSize) return true;
    if (units * 3 <= maxMessageSize) return false;
    return texts.reduce((sum, text) => sum + utf8Size(text), 0) > maxMessageSize;
  }

  const folivar = {
    _request(type, payload) {
      const id = nextId();
      return new Promise((resolve, reject) => {
        // The payload goes as JSON text written here: a value JSON cannot hold (a cycle, a
        // BigInt) fails its request at once, rather than reaching the host unreadable or
        // changed on the way, and the host reads one text instead of a copy of the page's
        // objects.
        const text = stringify(payload);
        // Refused here, a request too large costs the host nothing: it is never copied into it.
        if (typeof text === 'string' && exceedsMaxSize(id, type, text)) throw new Error(tooLarge);
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.folivar.postMessage({ id, type, payload: text, secret });
      });
    },

    _respond(id, error, result) {
      const callbacks = pending.get(id);
      if (!callbacks) return;
      pending.delete(id);
      if (error) {
        callbacks.reject(new Error(error));
      } else {
        callbacks.resolve(result);
      }
    },

    _onPush(message) {
      if (!message || message.type !== 'subscription-update') return;
      const callback = subscriptions.get(message.subscriptionId);
      if (callback) callback(message.results);
    },

    view: {
      getConfig() {
        return folivar._request('view.getConfig', {});
      },
    },

    stores: {
      list() {
        return folivar._request('stores.list', {});
      },
      create(name, tags) {
        return folivar._request('stores.create', { name, tags: tags || [] });
      },
      delete(storeId) {
        return folivar._request('stores.delete', { storeId });
      },
    },

    get(storeId, key) {
      return folivar._request('get', { storeId, key });
    },

    set(storeId, key, value) {
      return folivar._request('set', { storeId, key, value });
    },

    delete(storeId, key) {
      return folivar._request('delete', { storeId, key });
    },

    scan(storeIds, query) {
      return folivar._request('scan', { storeIds, query });
    },

    batch(operations) {
      return folivar._request('batch', { operations });
    },

    subscribe(storeIds, query, callback) {
      const subscriptionId = 'sub_' + nextId();
      // Stored before posting: an update may be pushed before the "subscribe" reply.
      subscriptions.set(subscriptionId, callback);
      const initialResults = folivar._request('subscribe', { subscriptionId, storeIds, query });
      return {
        id: subscriptionId,
        initialResults,
        unsubscribe() {
          // Removed first, so pushes that arrive before the reply are already ignored.
          subscriptions.delete(subscriptionId);
          return folivar._request('unsubscribe', { subscriptionId });
        },
      };
    },

    history: {
      get(storeId, key) {
        return folivar._request('history', { storeId, key });
      },
      getAt(storeId, key, hash) {
        return folivar._request('history.getAt', { storeId, key, hash });
      },
      revert(storeId, key, hash) {
        return folivar._request('history.revert', { storeId, key, hash });
      },
    },

    sync: {
      connect(url) {
        return folivar._request('sync.connect', { url });
      },
      disconnect() {
        return folivar._request('sync.disconnect', {});
      },
      syncStore(storeId) {
        return folivar._request('sync.syncStore', { storeId });
      },
      status() {
        return folivar._request('sync.status', {});
      },
    },
  };

  window.folivar = folivar;
  window.__folivar_ready__ = true;
  window.dispatchEvent(new Event('folivar-ready', { bubbles: false, cancelable: false }));
})();
