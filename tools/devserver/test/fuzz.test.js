'use strict';
// Hostile HTTP requests and WebSocket upgrades against both servers: nothing a client sends
// may stop them, and a request target that is no URL gets 400.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startServer, tokenFor, temporaryDirectory, Device, waitUntil } = require('./helpers');

const UPGRADE_HEADERS = 'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n'
  + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';

// Targets that are no valid URL, or that stretch the parsers.
const TARGETS = ['//[', '//[::1', '//user@[', 'http://[', '//a:99999', '//%', '%zz', '*', '/?token=%ff%fe',
  '/?deviceId=%00&token=', '/login?callback=//[', '/login?callback=javascript:alert(1)', `/${'a'.repeat(6000)}`,
  '/\u00e9', '/..%2f..%2fetc/passwd', '?', '#'];

// A small generator with a fixed seed, so a failure can be reproduced.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pick(next, list) {
  return list[Math.floor(next() * list.length)];
}

function randomBytes(next, length) {
  return Buffer.from(Array.from({ length }, () => Math.floor(next() * 256)));
}

// One generated request: a method, a target built from pieces, maybe upgrade headers, maybe
// garbage; sometimes cut short or reset by the client.
function randomRequest(next) {
  const method = pick(next, ['GET', 'POST', 'PUT', 'OPTIONS', 'CONNECT', 'G\u00c9T', '']);
  let target = '';
  const pieces = 1 + Math.floor(next() * 4);
  for (let i = 0; i < pieces; i++) target += pick(next, [...TARGETS, '/', '/token', '/login', '/?token=x', '[', ']', '@', ':', '%']);
  const version = pick(next, ['HTTP/1.1', 'HTTP/1.0', 'HTTP/2.0', 'HTTP/1.1', 'HTTP/9']);
  let text = `${method} ${target} ${version}\r\nHost: 127.0.0.1\r\n`;
  if (next() < 0.5) text += UPGRADE_HEADERS;
  if (next() < 0.3) text += `Authorization: Bearer ${randomBytes(next, 24).toString('base64')}\r\n`;
  if (next() < 0.2) text += `Content-Length: ${pick(next, ['5', '-1', 'x', '99999999999'])}\r\n`;
  let bytes = Buffer.from(`${text}\r\n`, 'latin1');
  if (next() < 0.2) bytes = Buffer.concat([bytes, randomBytes(next, Math.floor(next() * 300))]);
  if (next() < 0.1) bytes = randomBytes(next, 1 + Math.floor(next() * 200));
  const ending = pick(next, ['wait', 'wait', 'wait', 'cut', 'reset']);
  if (ending === 'cut') bytes = bytes.subarray(0, Math.floor(next() * bytes.length));
  return { bytes, ending };
}

// Sends raw bytes and returns what came back before the server closed the connection or
// `timeoutMs` passed; "reset" and "cut" end the connection from this side instead.
function exchange(port, bytes, ending = 'wait', timeoutMs = 2000) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    const finish = () => {
      clearTimeout(timer);
      socket.destroy();
      resolve(answer);
    };
    const timer = setTimeout(finish, timeoutMs);
    socket.on('data', (chunk) => {
      answer += chunk.toString('latin1');
      // The status and headers are all a test looks at; a kept-alive connection need not end.
      if (answer.includes('\r\n\r\n')) finish();
    });
    socket.on('error', finish);
    socket.on('close', finish);
    socket.on('connect', () => {
      socket.write(bytes);
      if (ending === 'reset') setImmediate(() => socket.resetAndDestroy());
      if (ending === 'cut') setImmediate(finish);
    });
  });
}

const portOf = (url) => Number(new URL(url).port);

let server;
before(async () => {
  server = await startServer({ data: temporaryDirectory() });
});
after(() => server.stop());

test('a request target that is no URL gets 400 from both servers, plain and as an upgrade', async () => {
  for (const target of ['//[', '//[::1', 'http://[']) {
    for (const [name, url] of [['relay', server.relayUrl], ['auth', server.authUrl]]) {
      for (const upgrade of [false, true]) {
        const request = `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${upgrade ? UPGRADE_HEADERS : ''}\r\n`;
        const answer = await exchange(portOf(url), Buffer.from(request));
        const what = `${name} ${upgrade ? 'upgrade' : 'request'} for ${target}`;
        // The relay answers plain requests with 426 whatever their target: it serves no pages.
        const expected = name === 'relay' && !upgrade ? /^HTTP\/1\.1 426 / : /^HTTP\/1\.1 400 /;
        assert.match(answer, expected, what);
      }
    }
  }
  assert.equal(server.process.exitCode, null);
});

test('generated hostile requests and upgrades leave both servers serving', async () => {
  const next = random(0x5eed);
  const ports = [portOf(server.relayUrl), portOf(server.authUrl)];
  for (let round = 0; round < 20; round++) {
    const requests = ports.flatMap((port) => Array.from({ length: 8 }, () => randomRequest(next))
      .map(({ bytes, ending }) => exchange(port, bytes, ending, 300)));
    await Promise.all(requests);
    assert.equal(server.process.exitCode, null, `server stopped in round ${round}:\n${server.stderr()}`);
  }
  const fixed = [];
  for (const port of ports) {
    for (const target of TARGETS) {
      for (const headers of ['', UPGRADE_HEADERS]) {
        for (const ending of ['wait', 'reset']) {
          fixed.push(exchange(port, Buffer.from(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${headers}\r\n`, 'latin1'), ending, 300));
        }
      }
    }
  }
  await Promise.all(fixed);
  assert.equal(server.process.exitCode, null, server.stderr());
  assert.doesNotMatch(server.stderr(), /Uncaught|TypeError|RangeError/);

  // Both still do their work.
  const { token } = await tokenFor(server.authUrl, 'survivor@example.org');
  const device = new Device('survivor');
  await device.connect(server.relayUrl, { token });
  device.write('after-fuzz', 'k', 'still here');
  await device.sync('after-fuzz');
  await waitUntil(() => device.received.some((m) => m.type === 'sync_complete'), 'sync_complete');
  await device.disconnect();
});
