'use strict';
// The development app registry, served by the auth server under /registry/. Its folder holds
// registry.json (the apps, each with its versions' bundle files and an icon file, all named
// relative to the folder) and those files. The index is made afresh for every request, with
// each bundle's SHA-256 and size as the file is now, so a rebuilt bundle is served with its
// new hash without a restart. Only files that registry.json names are served.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const CONTENT_TYPES = { '.zip': 'application/zip', '.png': 'image/png', '.svg': 'image/svg+xml' };

function readListing(folder) {
  const listing = JSON.parse(fs.readFileSync(path.join(folder, 'registry.json'), 'utf8'));
  if (!listing || !Array.isArray(listing.apps)) throw new Error('registry.json must hold an object with "apps"');
  return listing.apps;
}

// A plain file name of the folder: no folders, no way out of it.
function isPlainName(name) {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

function filesOf(apps) {
  const names = new Set();
  for (const app of apps) {
    if (isPlainName(app.icon)) names.add(app.icon);
    for (const version of app.versions ?? []) if (isPlainName(version.bundle)) names.add(version.bundle);
  }
  return names;
}

function describeBundle(folder, bundle) {
  const data = fs.readFileSync(path.join(folder, bundle));
  return { size: data.length, sha256: crypto.createHash('sha256').update(data).digest('hex') };
}

function buildIndex(folder, baseUrl) {
  const apps = readListing(folder).map((app) => {
    const entry = {
      id: app.id,
      name: app.name,
      description: app.description ?? '',
      author: app.author ?? '',
      latestVersion: app.latestVersion,
      versions: (app.versions ?? []).map((version) => {
        if (!isPlainName(version.bundle)) throw new Error(`${app.id} ${version.version}: bundle must be a file name`);
        return {
          version: version.version,
          url: `${baseUrl}/registry/${encodeURIComponent(version.bundle)}`,
          ...describeBundle(folder, version.bundle),
        };
      }),
    };
    if (isPlainName(app.icon)) entry.iconUrl = `${baseUrl}/registry/${encodeURIComponent(app.icon)}`;
    return entry;
  });
  return { version: 1, apps };
}

// Answers a GET under /registry/ (`name` is the rest of the path, decoded). Returns the status,
// the content type and the body.
function answer(folder, name, baseUrl) {
  if (!folder) return { status: 404, type: 'text/plain; charset=utf-8', body: 'No registry configured\n' };
  try {
    if (name === 'index.json') {
      return { status: 200, type: 'application/json', body: JSON.stringify(buildIndex(folder, baseUrl)) };
    }
    if (!filesOf(readListing(folder)).has(name)) return { status: 404, type: 'text/plain; charset=utf-8', body: 'Not found\n' };
    const type = CONTENT_TYPES[path.extname(name).toLowerCase()] ?? 'application/octet-stream';
    return { status: 200, type, body: fs.readFileSync(path.join(folder, name)) };
  } catch (error) {
    return { status: 500, type: 'text/plain; charset=utf-8', body: `Registry unavailable: ${error.message}\n` };
  }
}

module.exports = { answer, buildIndex };
