'use strict';
// Who a user is, as the auth server names them and the relay recognises them: the user id is
// derived from the e-mail address alone, so the same address always signs in as the same user,
// across restarts and on every device, without an account database.
const crypto = require('node:crypto');

function normalizeEmail(email) {
  return String(email).trim().toLowerCase();
}

// A plausible address: something@something, no blanks, of a sane length. The dev server does
// not verify ownership; this only keeps obvious typos and junk out of user ids and invitations.
function isPlausibleEmail(email) {
  return typeof email === 'string' && email.length <= 254 && /^[^\s@]+@[^\s@]+$/.test(email);
}

function userIdForEmail(email) {
  const digest = crypto.createHash('sha256').update(normalizeEmail(email)).digest('hex');
  return `user_${digest.slice(0, 32)}`;
}

module.exports = { normalizeEmail, isPlausibleEmail, userIdForEmail };
