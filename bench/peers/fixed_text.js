// A peer for bench/http_load.sh: Node's http module answering every request with a fixed body
// (read from a file) and closing the connection, as the servers it is compared with do.
// Usage: node fixed_text.js PORT BODY-FILE CONTENT-TYPE
'use strict';
const fs = require('fs');
const http = require('http');
const [port, bodyFile, contentType] = process.argv.slice(2);
const body = fs.readFileSync(bodyFile);
http.createServer((request, response) => {
  response.writeHead(200, {
    'Content-Type': contentType,
    'Content-Length': body.length,
    'Connection': 'close',
  });
  response.end(body);
}).listen(Number(port), '127.0.0.1');
