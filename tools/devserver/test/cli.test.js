'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startServer, tokenFor, temporaryDirectory, Device } = require('./helpers');

const ROOT = path.join(__dirname, '..');

function run(args) {
  return spawnSync(process.execPath, [ROOT, ...args], { encoding: 'utf8', timeout: 15000 });
}

test('a wrong command line prints usage to standard error only and exits with 2', () => {
  for (const args of [['--bogus'], ['--relay-port'], ['--relay-port', 'seventy'], ['--auth-port', '70000'],
    ['--live-mode', 'telepathy']]) {
    const result = run(args);
    assert.equal(result.status, 2, args.join(' '));
    assert.equal(result.stdout, '');
    assert.match(result.stderr, /usage: node tools\/devserver/);
  }
});

test('a port that is taken makes it fail without a ready line', async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  try {
    const result = run(['--relay-port', String(blocker.address().port), '--auth-port', '0',
      '--data', temporaryDirectory()]);
    assert.equal(result.status, 1);
    assert.equal(result.stdout, '');
    assert.match(result.stderr, /EADDRINUSE/);
  } finally {
    blocker.close();
  }
});

test('the ready line names both ports, which answer on the loopback', async () => {
  const server = await startServer({ data: temporaryDirectory() });
  try {
    const { token } = await tokenFor(server.authUrl, 'erin@example.org');
    const device = new Device('erin');
    await device.connect(server.relayUrl, { token });
    await device.disconnect();
  } finally {
    await server.stop();
  }
});

test('start-for-test.sh leaves a ready server behind and stop-for-test.sh ends it', async () => {
  const state = temporaryDirectory();
  const started = spawnSync('bash', [path.join(ROOT, 'start-for-test.sh'), state, '--live-mode', 'documents'],
    { encoding: 'utf8', timeout: 30000 });
  assert.equal(started.status, 0, started.stderr);
  const ready = fs.readFileSync(path.join(state, 'ready'), 'utf8').trim();
  assert.equal(started.stdout.trim(), ready);
  const relayUrl = fs.readFileSync(path.join(state, 'relay-url'), 'utf8').trim();
  const authUrl = fs.readFileSync(path.join(state, 'auth-url'), 'utf8').trim();
  assert.equal(ready, `devserver ready relay=${relayUrl} auth=${authUrl}`);
  const pid = Number(fs.readFileSync(path.join(state, 'pid'), 'utf8'));
  const stop = () => spawnSync('bash', [path.join(ROOT, 'stop-for-test.sh'), state], { encoding: 'utf8', timeout: 15000 });
  try {
    const { token } = await tokenFor(authUrl, 'frank@example.org');
    const device = new Device('frank');
    await device.connect(relayUrl, { token });
    await device.disconnect();
  } finally {
    const stopped = stop();
    assert.equal(stopped.status, 0, stopped.stderr);
  }
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
});
