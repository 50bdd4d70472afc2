// Pages for the access tests on every loopback address at once ("::" takes IPv4 too). A page
// carries a sandboxed frame and a frame on http://[::1]; each frame asks for the application's
// name through the command bridge and posts the answer to the page. Prints its port first.
import http from 'node:http';

const ask = (name) => `<script>
fetch('ipc://localhost/' + encodeURIComponent('plugin:app|name'), {
  method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'},
}).then((r) => r.text(), (e) => 'fetch failed: ' + e)
  .then((text) => parent.postMessage({frame: '${name}', answer: text}, '*'));
</script>`;

let port = 0;
const page = () => `<!doctype html><meta charset="utf-8"><title>origin page</title>
<script>
window.__frames = {};
addEventListener('message', (e) => { window.__frames[e.data.frame] = e.data.answer; });
</script>
<iframe sandbox="allow-scripts" srcdoc="${ask('sandboxed').replaceAll('"', '&quot;')}"></iframe>
<iframe src="http://[::1]:${port}/frame.html"></iframe>`;

const server = http.createServer((request, response) => {
  const path = new URL(request.url, 'http://127.0.0.1').pathname;
  response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store'});
  response.end(path === '/frame.html' ? `<!doctype html>${ask('ipv6')}` : page());
});
server.listen(0, '::', () => {
  port = server.address().port;
  process.stdout.write(`${port}\n`);
});
// The test ends us with SIGTERM; should it die first, we are handed to another parent.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
