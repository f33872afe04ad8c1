#!/usr/bin/env node
'use strict';
// Starts the development relay and auth server on the loopback interface.
//
//   node tools/devserver [--relay-port N] [--auth-port M] [--data DIR]
//                        [--live-mode changes|incremental|documents] [--allow-anonymous]
//                        [--exit-on-stdin-close] [--registry DIR]
//
// --registry serves an app registry from DIR (registry.json and the files it names) under the
// auth server's /registry/index.json; without it, the sample apps of a debug build
// (build/debug/examples/apps) are served when that folder exists.
//
// Port 0 picks a free port. When both servers listen, exactly one line goes to standard output:
//   devserver ready relay=ws://127.0.0.1:<port> auth=http://127.0.0.1:<port>
// Everything else (connections, warnings) goes to standard error. The token signing secret is
// read from FOLIVAR_DEV_JWT_SECRET; without it a fixed development secret is used, so a relay
// and auth server started separately still agree.
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { RelayState } = require('./lib/RelayState');
const { Relay, LIVE_MODES } = require('./lib/Relay');
const { createAuthServer } = require('./lib/authServer');

const HOST = '127.0.0.1';
const DEVELOPMENT_SECRET = 'folivar-development-secret';
const STOP_TIMEOUT_MS = 10000;

const USAGE = `usage: node tools/devserver [--relay-port N] [--auth-port M] [--data DIR]
       [--live-mode ${LIVE_MODES.join('|')}] [--allow-anonymous] [--exit-on-stdin-close]
       [--registry DIR]`;
const DEBUG_BUILD_REGISTRY = path.join(__dirname, '..', '..', 'build', 'debug', 'examples', 'apps');

function defaultDataDirectory() {
  const stateHome = process.env.XDG_STATE_HOME || path.join(os.homedir(), '.local', 'state');
  return path.join(stateHome, 'folivar-devserver');
}

function parsePort(text, option) {
  if (!/^\d+$/.test(text ?? '') || Number(text) > 65535) throw new Error(`${option} needs a port number (0 picks a free one)`);
  return Number(text);
}

function parseArguments(argv) {
  const options = {
    relayPort: 7070,
    authPort: 3001,
    data: defaultDataDirectory(),
    liveMode: 'changes',
    allowAnonymous: false,
    exitOnStdinClose: false,
    registry: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const option = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${option} needs a value`);
      return argv[++i];
    };
    switch (option) {
      case '--relay-port': options.relayPort = parsePort(value(), option); break;
      case '--auth-port': options.authPort = parsePort(value(), option); break;
      case '--data': options.data = path.resolve(value()); break;
      case '--live-mode':
        options.liveMode = value();
        if (!LIVE_MODES.includes(options.liveMode)) throw new Error(`--live-mode must be one of ${LIVE_MODES.join(', ')}`);
        break;
      case '--allow-anonymous': options.allowAnonymous = true; break;
      case '--exit-on-stdin-close': options.exitOnStdinClose = true; break;
      case '--registry': options.registry = path.resolve(value()); break;
      case '--help': case '-h': console.log(USAGE); process.exit(0); break;
      default: throw new Error(`unknown option: ${option}`);
    }
  }
  return options;
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

function log(text) {
  process.stderr.write(`[devserver] ${text}\n`);
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`devserver: ${error.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const secret = process.env.FOLIVAR_DEV_JWT_SECRET || DEVELOPMENT_SECRET;
  if (!process.env.FOLIVAR_DEV_JWT_SECRET) log('signing tokens with the built-in development secret (set FOLIVAR_DEV_JWT_SECRET to change it)');

  // Users' documents, e-mail addresses and roles: readable by the account running the relay
  // only. The umask covers every folder and file written from here on; the chmod covers a data
  // folder made by an earlier run.
  process.umask(0o077);
  fs.mkdirSync(options.data, { recursive: true, mode: 0o700 });
  fs.chmodSync(options.data, 0o700);
  const state = new RelayState(options.data, log);
  const relay = new Relay({
    state, secret, liveMode: options.liveMode, allowAnonymous: options.allowAnonymous, log,
  });
  const relayServer = http.createServer((request, response) => {
    response.writeHead(426, { 'Content-Type': 'text/plain' });
    response.end('This is a WebSocket endpoint\n');
  });
  relayServer.on('upgrade', (request, socket, head) => relay.handleUpgrade(request, socket, head));
  let registryFolder = options.registry;
  if (!registryFolder && fs.existsSync(path.join(DEBUG_BUILD_REGISTRY, 'registry.json'))) registryFolder = DEBUG_BUILD_REGISTRY;
  const authServer = createAuthServer({ secret, registryFolder });

  const relayPort = await listen(relayServer, options.relayPort);
  const authPort = await listen(authServer, options.authPort);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    relay.close();
    relayServer.close();
    authServer.close();
    // What was confirmed to devices must be on disk; a disk that refuses it does not hold the exit.
    const givingUp = new Promise((resolve) => setTimeout(resolve, STOP_TIMEOUT_MS).unref());
    await Promise.race([state.flush(), givingUp]);
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (options.exitOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }

  log(`data in ${options.data}, live updates as ${options.liveMode}${options.allowAnonymous ? ', anonymous devices allowed' : ''}`);
  log(registryFolder ? `app registry from ${registryFolder}` : 'no app registry (use --registry DIR)');
  process.stdout.write(`devserver ready relay=ws://${HOST}:${relayPort} auth=http://${HOST}:${authPort}\n`);
}

main().catch((error) => {
  process.stderr.write(`devserver: ${error.message}\n`);
  process.exit(1);
});
