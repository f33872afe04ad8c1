'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startServer, tokenFor, temporaryDirectory, Device } = require('./helpers');

const SECRET = 'a secret only this test knows';

function decodeToken(token, secret) {
  const [header, payload, signature] = token.split('.');
  const expected = crypto.createHmac('sha256', secret).update(`${header}.${payload}`).digest('base64url');
  return {
    header: JSON.parse(Buffer.from(header, 'base64url')),
    payload: JSON.parse(Buffer.from(payload, 'base64url')),
    signatureValid: signature === expected,
  };
}

function signWith(secret, claims) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const input = `${part({ alg: 'HS256', typ: 'JWT' })}.${part(claims)}`;
  return `${input}.${crypto.createHmac('sha256', secret).update(input).digest('base64url')}`;
}

describe('auth server', () => {
  let server;
  before(async () => {
    server = await startServer({ data: temporaryDirectory(), env: { FOLIVAR_DEV_JWT_SECRET: SECRET } });
  });
  after(() => server.stop());

  test('POST /token issues an HS256 token with sub, email, iat and exp, signed with the configured secret', async () => {
    const before = Math.floor(Date.now() / 1000);
    const issued = await tokenFor(server.authUrl, 'Alice@Example.org');
    const { header, payload, signatureValid } = decodeToken(issued.token, SECRET);
    assert.deepEqual(header, { alg: 'HS256', typ: 'JWT' });
    assert.ok(signatureValid);
    assert.equal(payload.email, 'alice@example.org');
    assert.match(payload.sub, /^user_[0-9a-f]{32}$/);
    assert.ok(payload.iat >= before && payload.iat <= before + 5);
    assert.ok(payload.exp > payload.iat);
    assert.equal(issued.userId, payload.sub);
  });

  test('the user id is stable for an address, whatever its case and blanks, and differs between addresses', async () => {
    const first = await tokenFor(server.authUrl, 'alice@example.org');
    const again = await tokenFor(server.authUrl, '  ALICE@example.org ');
    const other = await tokenFor(server.authUrl, 'bob@example.org');
    assert.equal(first.userId, again.userId);
    assert.notEqual(first.userId, other.userId);
  });

  for (const [name, body] of [
    ['a body that is not JSON', 'email=alice@example.org'],
    ['no e-mail', '{}'],
    ['an e-mail that is not a string', '{"email": 7}'],
    ['something that is no address', '{"email": "not an address"}'],
    ['a JSON array', '[]'],
  ]) {
    test(`POST /token with ${name} is refused`, async () => {
      const response = await fetch(`${server.authUrl}/token`, { method: 'POST', body });
      assert.equal(response.status, 400);
    });
  }

  test('GET /login shows a one-field form that carries the callback, escaped', async () => {
    const callback = 'folivar://auth?x="><script>alert(1)</script>';
    const response = await fetch(`${server.authUrl}/login?callback=${encodeURIComponent(callback)}`);
    assert.equal(response.status, 200);
    const html = await response.text();
    assert.ok(!html.includes('<script>'));
    assert.match(html, /<input type="hidden" name="callback" value="folivar:\/\/auth\?x=&quot;&gt;&lt;script&gt;alert\(1\)&lt;\/script&gt;">/);
    assert.match(html, /<input type="email" name="email"/);
  });

  test('GET /login without a usable callback is refused', async () => {
    assert.equal((await fetch(`${server.authUrl}/login`)).status, 400);
    assert.equal((await fetch(`${server.authUrl}/login?callback=not%20a%20url`)).status, 400);
  });

  test('submitting the form redirects to the callback with the token added', async () => {
    for (const [callback, prefix] of [
      ['folivar://auth', 'folivar://auth?token='],
      ['http://127.0.0.1:9/done?state=1', 'http://127.0.0.1:9/done?state=1&token='],
    ]) {
      const response = await fetch(`${server.authUrl}/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ callback, email: 'carol@example.org' }).toString(),
        redirect: 'manual',
      });
      assert.equal(response.status, 302);
      const location = response.headers.get('location');
      assert.ok(location.startsWith(prefix), location);
      const token = new URL(location).searchParams.get('token');
      const { payload, signatureValid } = decodeToken(token, SECRET);
      assert.ok(signatureValid);
      assert.equal(payload.email, 'carol@example.org');
    }
  });

  test("the login page hands the caller's one-time state back in the callback", async () => {
    const state = 'b3f1"><x';
    const page = await fetch(`${server.authUrl}/login?callback=folivar%3A%2F%2Fauth&state=${encodeURIComponent(state)}`);
    const html = await page.text();
    assert.match(html, /<input type="hidden" name="state" value="b3f1&quot;&gt;&lt;x">/);
    const noState = await (await fetch(`${server.authUrl}/login?callback=folivar%3A%2F%2Fauth`)).text();
    assert.ok(!noState.includes('name="state"'));

    for (const [fields, expected] of [
      [{ callback: 'folivar://auth', state, email: 'erin@example.org' }, state],
      [{ callback: 'folivar://auth', email: 'erin@example.org' }, null],
    ]) {
      const response = await fetch(`${server.authUrl}/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams(fields).toString(),
        redirect: 'manual',
      });
      assert.equal(response.status, 302);
      const location = new URL(response.headers.get('location'));
      assert.equal(location.protocol, 'folivar:');
      assert.ok(location.searchParams.get('token'));
      assert.equal(location.searchParams.get('state'), expected);
    }
  });

  test('submitting the form without an address shows the form again, and without a callback is refused', async () => {
    const post = (fields) => fetch(`${server.authUrl}/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
      redirect: 'manual',
    });
    const noEmail = await post({ callback: 'folivar://auth', email: '' });
    assert.equal(noEmail.status, 400);
    assert.match(await noEmail.text(), /name="callback" value="folivar:\/\/auth"/);
    assert.equal((await post({ email: 'carol@example.org' })).status, 400);
  });

  test('the relay takes tokens signed with the configured secret only', async () => {
    const { token } = await tokenFor(server.authUrl, 'dave@example.org');
    const device = new Device('dave');
    await device.connect(server.relayUrl, { token });
    await device.disconnect();

    const now = Math.floor(Date.now() / 1000);
    const claims = { sub: 'user_x', email: 'x@example.org', iat: now, exp: now + 60 };
    await assert.rejects(new Device('default secret').connect(server.relayUrl,
      { token: signWith('folivar-development-secret', claims) }), /401/);
    const none = `${Buffer.from('{"alg":"none","typ":"JWT"}').toString('base64url')}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.`;
    await assert.rejects(new Device('alg none').connect(server.relayUrl, { token: none }), /401/);
  });
});
