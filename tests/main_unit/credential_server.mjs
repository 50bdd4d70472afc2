// The credential endpoint of a plain Node.js server in one reply shape (argv[2]) with one
// credential (argv[3]). Prints its port once it listens.
import http from 'node:http';

const [shape, credential] = process.argv.slice(2);
const body = JSON.stringify({ credential });
const json = { 'content-type': 'application/json' };

const server = http.createServer((request, response) => {
  switch (shape) {
    case 'chunked':  // Node's default once the head goes out without a length
      response.writeHead(200, json);
      response.end(body);
      break;
    case 'chunked-pieces':  // many small chunks, then a trailer
      response.writeHead(200, { ...json, trailer: 'x-checksum' });
      for (let at = 0; at < body.length; at += 7) response.write(body.slice(at, at + 7));
      response.addTrailers({ 'x-checksum': 'not checked' });
      response.end();
      break;
    case 'content-length':
      response.writeHead(200, { ...json, 'content-length': Buffer.byteLength(body) });
      response.end(body);
      break;
    case 'close-delimited':  // neither length nor chunks: the body ends with the connection
      response.useChunkedEncodingByDefault = false;
      response.writeHead(200, json);
      response.end(body);
      break;
    case 'endless': {  // a body that never ends, written as fast as it is taken
      response.writeHead(200, json);
      const piece = ' '.repeat(65536);
      const more = () => { while (response.write(piece)); };
      response.on('drain', more);
      response.on('close', () => response.off('drain', more));
      response.write('{"credential":"endless"');
      more();
      break;
    }
    default:
      response.writeHead(500);
      response.end();
  }
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
