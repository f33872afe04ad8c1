#!/usr/bin/env node
'use strict';
// Tells scripts/run.sh what answers on the development server's loopback ports (the relay on
// 7070, the sign-in page and app registry on 3001). Prints one word:
//   ours   both ports answer as the Folivar development server does
//   free   neither port takes connections
//   taken  anything else: another program holds one of them (or ours is half up)
const http = require('node:http');

const HOST = '127.0.0.1';
const RELAY_PORT = 7070;
const AUTH_PORT = 3001;
const TIMEOUT_MS = 3000;

// The answer to one request: { status, body }, 'refused' when nothing listens, or 'other'.
function ask(options, body) {
  return new Promise((resolve) => {
    const request = http.request({ host: HOST, timeout: TIMEOUT_MS, ...options }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      response.on('error', () => resolve('other'));
    });
    request.on('timeout', () => request.destroy(new Error('timeout')));
    request.on('error', (error) => resolve(error.code === 'ECONNREFUSED' ? 'refused' : 'other'));
    request.end(body);
  });
}

// The relay answers a plain HTTP request with 426 and says what it is.
function isOurRelay(answer) {
  return typeof answer === 'object' && answer.status === 426 && answer.body === 'This is a WebSocket endpoint\n';
}

// The auth server issues a token to any address on POST /token.
function isOurAuthServer(answer) {
  if (typeof answer !== 'object' || answer.status !== 200) return false;
  try {
    const value = JSON.parse(answer.body);
    return typeof value.token === 'string' && typeof value.userId === 'string';
  } catch {
    return false;
  }
}

async function main() {
  const relay = await ask({ port: RELAY_PORT, path: '/', method: 'GET' });
  const auth = await ask(
    { port: AUTH_PORT, path: '/token', method: 'POST', headers: { 'Content-Type': 'application/json' } },
    JSON.stringify({ email: 'probe@localhost.localdomain' }),
  );
  if (relay === 'refused' && auth === 'refused') return 'free';
  if (isOurRelay(relay) && isOurAuthServer(auth)) return 'ours';
  return 'taken';
}

main().then((status) => process.stdout.write(`${status}\n`));
