'use strict';
// The development auth server: a login page that signs anyone in by e-mail address and sends
// the browser back to the caller's callback URL with a signed token, and a JSON endpoint that
// issues the same token without a browser, for tests. There are no passwords: this server
// exists to give a local relay real, checkable tokens, and listens on the loopback only.
const http = require('node:http');
const jwt = require('./jwt');
const { normalizeEmail, isPlausibleEmail, userIdForEmail } = require('./identity');
const registry = require('./registry');

const TOKEN_LIFETIME_SECONDS = 30 * 24 * 60 * 60;
const MAX_BODY_BYTES = 64 * 1024;

function issueToken(email, secret, nowSeconds = Math.floor(Date.now() / 1000)) {
  const normalized = normalizeEmail(email);
  const payload = {
    sub: userIdForEmail(normalized),
    email: normalized,
    iat: nowSeconds,
    exp: nowSeconds + TOKEN_LIFETIME_SECONDS,
  };
  return { token: jwt.sign(payload, secret), payload };
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

// The callback must be an absolute URL; the token is added as its query item "token", and the
// caller's one-time "state", when it sent one, is handed back beside it unchanged.
function callbackWithToken(callback, token, state) {
  const url = new URL(callback);
  url.searchParams.set('token', token);
  if (state) url.searchParams.set('state', state);
  return url.toString();
}

function isValidCallback(callback) {
  if (typeof callback !== 'string' || callback === '') return false;
  try {
    new URL(callback);
    return true;
  } catch {
    return false;
  }
}

function loginPage(callback, state, message) {
  const notice = message ? `<p class="error">${escapeHtml(message)}</p>` : '';
  return `<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Folivar development sign-in</title></head>
<body>
<h1>Folivar development sign-in</h1>
<p>Any e-mail address signs in; this server is for local development only.</p>
${notice}
<form method="post" action="/login">
<input type="hidden" name="callback" value="${escapeHtml(callback)}">
${state ? `<input type="hidden" name="state" value="${escapeHtml(state)}">\n` : ''}<label>E-mail <input type="email" name="email" required autofocus></label>
<button type="submit">Sign in</button>
</form>
</body>
</html>
`;
}

function send(response, status, headers, body) {
  response.writeHead(status, { 'Cache-Control': 'no-store', ...headers });
  response.end(body);
}

function sendText(response, status, text) {
  send(response, status, { 'Content-Type': 'text/plain; charset=utf-8' }, `${text}\n`);
}

function sendJson(response, status, value) {
  send(response, status, { 'Content-Type': 'application/json' }, JSON.stringify(value));
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Error('Request body too large'));
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

async function handleLoginForm(request, response, secret) {
  const form = new URLSearchParams(await readBody(request));
  const callback = form.get('callback');
  const state = form.get('state');
  const email = form.get('email') ?? '';
  if (!isValidCallback(callback)) {
    sendText(response, 400, 'Missing or invalid callback');
    return;
  }
  if (!isPlausibleEmail(email.trim())) {
    send(response, 400, { 'Content-Type': 'text/html; charset=utf-8' },
      loginPage(callback, state, 'Please enter an e-mail address.'));
    return;
  }
  const { token } = issueToken(email, secret);
  send(response, 302, { Location: callbackWithToken(callback, token, state) }, '');
}

async function handleTokenRequest(request, response, secret) {
  let body;
  try {
    body = JSON.parse(await readBody(request));
  } catch {
    sendJson(response, 400, { error: 'Body must be a JSON object with "email"' });
    return;
  }
  const email = body && typeof body === 'object' ? body.email : undefined;
  if (typeof email !== 'string' || !isPlausibleEmail(email.trim())) {
    sendJson(response, 400, { error: 'Body must be a JSON object with "email"' });
    return;
  }
  const { token, payload } = issueToken(email, secret);
  sendJson(response, 200, { token, userId: payload.sub, email: payload.email, expiresAt: payload.exp });
}

// `registryFolder`: the development app registry's folder (lib/registry.js), or none.
function createAuthServer({ secret, registryFolder = null }) {
  const server = http.createServer((request, response) => {
    let url;
    try {
      url = new URL(request.url, 'http://127.0.0.1');
    } catch {
      sendText(response, 400, 'Bad request target');
      return;
    }
    const route = `${request.method} ${url.pathname}`;
    let work;
    if (route === 'GET /login') {
      const callback = url.searchParams.get('callback');
      if (!isValidCallback(callback)) {
        sendText(response, 400, 'Missing or invalid callback');
        return;
      }
      send(response, 200, { 'Content-Type': 'text/html; charset=utf-8' },
        loginPage(callback, url.searchParams.get('state')));
      return;
    } else if (route === 'POST /login') {
      work = handleLoginForm(request, response, secret);
    } else if (route === 'POST /token') {
      work = handleTokenRequest(request, response, secret);
    } else if (request.method === 'GET' && url.pathname.startsWith('/registry/')) {
      let name;
      try {
        name = decodeURIComponent(url.pathname.slice('/registry/'.length));
      } catch {
        sendText(response, 400, 'Bad request target');
        return;
      }
      const baseUrl = `http://127.0.0.1:${server.address().port}`;
      const { status, type, body } = registry.answer(registryFolder, name, baseUrl);
      send(response, status, { 'Content-Type': type }, body);
      return;
    } else {
      sendText(response, 404, 'Not found');
      return;
    }
    work.catch((error) => {
      if (!response.headersSent) sendText(response, 400, error.message);
    });
  });
  return server;
}

module.exports = { createAuthServer, issueToken, escapeHtml };
