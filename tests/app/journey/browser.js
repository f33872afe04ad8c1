#!/usr/bin/env node
// The journey's stand-in for the desktop's web browser: the desktop entry each journey instance
// installs as its handler of http links runs it with the login page's URL. It does what a user
// does there: loads the page, submits its form (with every hidden field the page holds, the
// one-time state included) with the test's e-mail, and follows the redirect to the folivar://
// callback, which the desktop hands to the folivar program, and so to the running instance.
// With --desktop in place of the binary it opens the callback as a desktop browser that was
// running before the instance does: `gio open`, without the instance's variables, so the
// desktop's handler of folivar:// links (the one desktop entry) runs the program.
//
//   browser.js <folivar binary | --desktop> <e-mail> <url>
'use strict';
const { spawnSync } = require('node:child_process');

function unescapeHtml(text) {
  return text.replace(/&(amp|lt|gt|quot|#39);/g, (_, name) => ({
    amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'",
  })[name]);
}

function withoutInstance(environment) {
  const { FOLIVAR_INSTANCE, FOLIVAR_ENV, ...rest } = environment;
  return rest;
}

async function main() {
  const [folivar, email, url] = process.argv.slice(2);
  const page = await fetch(url);
  if (!page.ok) throw new Error(`the login page answered ${page.status}`);
  const fields = new URLSearchParams();
  for (const match of (await page.text()).matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
    fields.append(match[1], unescapeHtml(match[2]));
  }
  fields.append('email', email);
  const response = await fetch(new URL('/login', url), { method: 'POST', body: fields, redirect: 'manual' });
  const location = response.headers.get('location');
  if (response.status !== 302 || !location) throw new Error(`the login form answered ${response.status}`);
  const opened = folivar === '--desktop'
    ? spawnSync('gio', ['open', location], { stdio: 'inherit', env: withoutInstance(process.env) })
    : spawnSync(folivar, [location], { stdio: 'inherit' });
  process.exitCode = opened.status ?? 1;
}

main().catch((error) => {
  console.error(`journey browser: ${error.message}`);
  process.exitCode = 1;
});
