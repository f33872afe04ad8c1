'use strict';
// HS256 JSON Web Tokens: enough of the format for the development auth server to issue
// tokens and for the relay to check them. Only HS256 is accepted, so a token cannot pick a
// weaker algorithm ("none") for itself.
const crypto = require('node:crypto');

const HEADER = { alg: 'HS256', typ: 'JWT' };

function base64url(buffer) {
  return Buffer.from(buffer).toString('base64url');
}

function signature(secret, signingInput) {
  return crypto.createHmac('sha256', secret).update(signingInput).digest();
}

function sign(payload, secret) {
  const signingInput = `${base64url(JSON.stringify(HEADER))}.${base64url(JSON.stringify(payload))}`;
  return `${signingInput}.${base64url(signature(secret, signingInput))}`;
}

function parseSegment(segment) {
  if (!/^[A-Za-z0-9_-]*$/.test(segment)) return null;
  try {
    const value = JSON.parse(Buffer.from(segment, 'base64url').toString('utf8'));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// Returns the payload of a well-formed, correctly signed, unexpired token; null otherwise.
function verify(token, secret, nowSeconds = Math.floor(Date.now() / 1000)) {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  const [headerPart, payloadPart, signaturePart] = parts;
  const header = parseSegment(headerPart);
  if (!header || header.alg !== 'HS256') return null;
  if (!/^[A-Za-z0-9_-]+$/.test(signaturePart)) return null;
  const expected = signature(secret, `${headerPart}.${payloadPart}`);
  const given = Buffer.from(signaturePart, 'base64url');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return null;
  const payload = parseSegment(payloadPart);
  if (!payload) return null;
  if (typeof payload.sub !== 'string' || payload.sub === '') return null;
  if (typeof payload.email !== 'string') return null;
  if (!Number.isInteger(payload.exp) || payload.exp <= nowSeconds) return null;
  return payload;
}

module.exports = { sign, verify };
