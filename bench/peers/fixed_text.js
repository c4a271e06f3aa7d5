// A peer for bench/http_load.sh: Node's http module answering every request with a fixed body
// (read from a file) and closing the connection, as the servers it is compared with do; with
// KEEP set to "keep-alive" it keeps connections as the module does by default.
// Usage: node fixed_text.js PORT BODY-FILE [KEEP] CONTENT-TYPE
'use strict';
const fs = require('fs');
const http = require('http');
const args = process.argv.slice(2);
const keep = args.length > 3 && args[2] === 'keep-alive';
const [port, bodyFile] = args;
const contentType = args[args.length - 1];
const body = fs.readFileSync(bodyFile);
http.createServer((request, response) => {
  const headers = {'Content-Type': contentType, 'Content-Length': body.length};
  if (!keep) headers['Connection'] = 'close';
  response.writeHead(200, headers);
  response.end(body);
}).listen(Number(port), '127.0.0.1');
