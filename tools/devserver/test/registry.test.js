'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, temporaryDirectory } = require('./helpers');

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

function writeRegistry(folder, apps) {
  fs.writeFileSync(path.join(folder, 'registry.json'), JSON.stringify({ apps }));
}

describe('app registry', () => {
  let server;
  let folder;
  const bundleV1 = Buffer.from('first bundle bytes');
  const bundleV2 = Buffer.from('second bundle, other bytes');
  before(async () => {
    folder = temporaryDirectory();
    fs.writeFileSync(path.join(folder, 'notes-1.zip'), bundleV1);
    fs.writeFileSync(path.join(folder, 'notes-2.zip'), bundleV2);
    fs.writeFileSync(path.join(folder, 'notes.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47]));
    fs.writeFileSync(path.join(folder, 'secret.txt'), 'not listed');
    writeRegistry(folder, [
      {
        id: 'notes', name: 'Notes', description: 'Short notes', author: 'Folivar', icon: 'notes.png',
        latestVersion: '2.0',
        versions: [{ version: '1.0', bundle: 'notes-1.zip' }, { version: '2.0', bundle: 'notes-2.zip' }],
      },
      { id: 'bare', name: 'Bare', latestVersion: '1', versions: [] },
    ]);
    server = await startServer({ data: temporaryDirectory(), extraArgs: ['--registry', folder] });
  });
  after(() => server.stop());

  test('the index lists every app with its versions, their URLs on this server, sizes and SHA-256', async () => {
    const response = await fetch(`${server.authUrl}/registry/index.json`);
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^application\/json/);
    const index = await response.json();
    assert.deepEqual(index, {
      version: 1,
      apps: [
        {
          id: 'notes', name: 'Notes', description: 'Short notes', author: 'Folivar', latestVersion: '2.0',
          iconUrl: `${server.authUrl}/registry/notes.png`,
          versions: [
            { version: '1.0', url: `${server.authUrl}/registry/notes-1.zip`, size: bundleV1.length, sha256: sha256(bundleV1) },
            { version: '2.0', url: `${server.authUrl}/registry/notes-2.zip`, size: bundleV2.length, sha256: sha256(bundleV2) },
          ],
        },
        { id: 'bare', name: 'Bare', description: '', author: '', latestVersion: '1', versions: [] },
      ],
    });
  });

  test('bundles and icons are served with their bytes and types; files the listing does not name are not', async () => {
    const bundle = await fetch(`${server.authUrl}/registry/notes-2.zip`);
    assert.equal(bundle.status, 200);
    assert.equal(bundle.headers.get('content-type'), 'application/zip');
    assert.deepEqual(Buffer.from(await bundle.arrayBuffer()), bundleV2);
    const icon = await fetch(`${server.authUrl}/registry/notes.png`);
    assert.equal(icon.headers.get('content-type'), 'image/png');
    for (const target of ['secret.txt', 'registry.json', '..%2Fregistry.json', '%2E%2E', 'nothing.zip']) {
      const response = await fetch(`${server.authUrl}/registry/${target}`);
      assert.equal(response.status, 404, target);
    }
  });

  test('a rebuilt bundle is listed with its new hash without a restart', async () => {
    const rebuilt = Buffer.from('rebuilt bytes of version one');
    fs.writeFileSync(path.join(folder, 'notes-1.zip'), rebuilt);
    try {
      const index = await (await fetch(`${server.authUrl}/registry/index.json`)).json();
      assert.equal(index.apps[0].versions[0].sha256, sha256(rebuilt));
      assert.equal(index.apps[0].versions[0].size, rebuilt.length);
    } finally {
      fs.writeFileSync(path.join(folder, 'notes-1.zip'), bundleV1);
    }
  });

  test('a listing that names a missing bundle answers 500 with the reason', async () => {
    fs.renameSync(path.join(folder, 'notes-2.zip'), path.join(folder, 'moved.zip'));
    try {
      const response = await fetch(`${server.authUrl}/registry/index.json`);
      assert.equal(response.status, 500);
      assert.match(await response.text(), /^Registry unavailable: .*notes-2\.zip/);
    } finally {
      fs.renameSync(path.join(folder, 'moved.zip'), path.join(folder, 'notes-2.zip'));
    }
  });
});

test('a registry folder without registry.json answers 500 with the reason', async () => {
  const server = await startServer({
    data: temporaryDirectory(), extraArgs: ['--registry', path.join(temporaryDirectory(), 'absent')],
  });
  try {
    const response = await fetch(`${server.authUrl}/registry/index.json`);
    assert.equal(response.status, 500);
    assert.match(await response.text(), /^Registry unavailable: .*registry\.json/);
  } finally {
    await server.stop();
  }
});
