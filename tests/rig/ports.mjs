// Free TCP ports, asked of the kernel (bind to port 0, read the number, close).
import { createServer } from 'node:net';

function reserve(host) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen({ host, port: 0, exclusive: true }, () => resolve(server));
  });
}

// `count` distinct free ports on `host` (all held open together so they differ).
export async function freePorts(count, host = '127.0.0.1') {
  const servers = [];
  try {
    for (let i = 0; i < count; i++) servers.push(await reserve(host));
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  }
}

export async function freePort(host = '127.0.0.1') {
  return (await freePorts(1, host))[0];
}
