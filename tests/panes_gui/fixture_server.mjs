// Loopback pages for the pane tests: every path answers the same small page, which records the
// pane events it hears in window.__events. Pages also keep flags here, shared by every page and
// read without the page's event loop (a synchronous request): POST /flags/<name> sets one,
// GET /flags/<name> answers 1 or 0, and GET /flags/<name>?wait answers once it is set or a second
// has passed. Prints its port on the first line of stdout.
import http from 'node:http';

const page = (path) => `<!doctype html>
<meta charset="utf-8"><title>${path}</title>
<body>${path}<script>
window.__events = [];
const names = ['pane-host-layout', 'pane-relay-host', 'pane-relay-guest'];
Promise.all(names.map((name) => window.__SHELL__.event.listen(name, (e) => {
  window.__events.push({event: name, payload: e.payload});
}))).then(() => { window.__listening = true; }, (e) => { window.__listening = String(e); });
</script></body>`;

const flags = new Set();
const waiting = new Map();  // flag -> answers waiting for it

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1');
  const path = url.pathname;
  if (path.startsWith('/flags/')) {
    const answer = () => {
      response.writeHead(200, {'Content-Type': 'text/plain', 'Cache-Control': 'no-store'});
      response.end(flags.has(path) ? '1' : '0');
    };
    if (request.method === 'POST') {
      flags.add(path);
      for (const waiter of waiting.get(path) ?? []) waiter();
      waiting.delete(path);
    } else if (url.searchParams.has('wait') && !flags.has(path)) {
      const waiter = () => {
        clearTimeout(timer);
        answer();
      };
      const timer = setTimeout(() => {
        waiting.get(path)?.delete(waiter);
        answer();
      }, 1000);
      if (!waiting.has(path)) waiting.set(path, new Set());
      waiting.get(path).add(waiter);
      return;
    }
    answer();
    return;
  }
  response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
  response.end(page(path.replace(/[^a-z0-9/_-]/gi, '')));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// The test ends us with SIGTERM; should it die first, we are handed to another parent.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
