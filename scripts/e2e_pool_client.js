// A pooling client for scripts/headless_e2e.py: Node's fetch (undici's pool) as its users use it,
// making COUNT GETs of URL, PAUSE milliseconds apart. Prints one line per request: "ok" or
// "error NAME: MESSAGE (CAUSE)".
// Usage: node e2e_pool_client.js URL COUNT PAUSE
'use strict';
const [url, count, pause] = process.argv.slice(2);
(async () => {
  for (let i = 0; i < Number(count); i++) {
    if (i > 0) await new Promise((done) => setTimeout(done, Number(pause)));
    try {
      const response = await fetch(url);
      await response.arrayBuffer();
      console.log('ok');
    } catch (e) {
      const cause = e.cause ? ` (${e.cause.code || e.cause.name}: ${e.cause.message})` : '';
      console.log(`error ${e.name}: ${e.message}${cause}`);
    }
  }
})();
