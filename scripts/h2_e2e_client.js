// An HTTP/2 client for scripts/h2_e2e.py: Node's http2 module as its users use it, one session
// (h2 by ALPN over https://, prior knowledge over http://) and COUNT requests on it, one after
// the other. Prints one line per request: "ok STATUS BYTES SHA256", "error CODE: MESSAGE" or
// "no-error ..." for a stream that ended without a reply and without an error; "goaway CODE
// LAST" when the session receives a GOAWAY, "session-error CODE: MESSAGE" for a session's error.
// Usage: node h2_e2e_client.js URL [--ca FILE] [-n COUNT] [-H 'Name: value']... [--body BYTES]
//                                  [--timeout MS]
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http2 = require('http2');

const args = process.argv.slice(2);
let url = null, ca = null, count = 1, body = -1, timeout = 10000;
const headers = {};
for (let i = 0; i < args.length; i++) {
  switch (args[i]) {
    case '--ca': ca = fs.readFileSync(args[++i]); break;
    case '-n': count = Number(args[++i]); break;
    case '--body': body = Number(args[++i]); break;
    case '--timeout': timeout = Number(args[++i]); break;
    case '-H': {
      const [name, ...value] = args[++i].split(':');
      headers[name.trim().toLowerCase()] = value.join(':').trim();
      break;
    }
    default: url = new URL(args[i]);
  }
}

function once(session) {
  return new Promise((done) => {
    let said = false;
    const resolve = (line) => { if (!said) { said = true; done(line); } };
    const method = body >= 0 ? 'POST' : 'GET';
    const stream = session.request({ ':method': method, ':path': url.pathname + url.search, ...headers },
                                   { endStream: body < 0 });
    const chunks = [];
    let status = null;
    const timer = setTimeout(() => {
      stream.close(http2.constants.NGHTTP2_CANCEL);
      resolve(`error TIMEOUT: no whole reply within ${timeout} ms` + (status ? ` (status ${status})` : ''));
    }, timeout);
    stream.on('response', (h) => { status = h[':status']; });
    stream.on('data', (c) => chunks.push(c));
    let ended = false;
    stream.on('end', () => { ended = true; });
    stream.on('error', (e) => { clearTimeout(timer); resolve(`error ${e.code}: ${e.message}`); });
    // Node also ends a stream whose connection went away without a reply, and reports no error
    // for it: only the missing status and the reset code tell.
    stream.on('close', () => {
      clearTimeout(timer);
      const got = Buffer.concat(chunks);
      if (ended && status !== null) {
        resolve(`ok ${status} ${got.length} ${crypto.createHash('sha256').update(got).digest('hex')}`);
      } else {
        resolve(`no-error ended without a response, rstCode ${stream.rstCode}`);
      }
    });
    if (body >= 0) stream.end(Buffer.alloc(body, 'b'));
  });
}

(async () => {
  const session = http2.connect(url.origin, ca ? { ca, servername: 'localhost' } : {});
  session.on('goaway', (code, last) => console.log(`goaway ${code} ${last}`));
  session.on('error', (e) => console.log(`session-error ${e.code}: ${e.message}`));
  for (let i = 0; i < count; i++) console.log(await once(session));
  session.destroy();
})();
