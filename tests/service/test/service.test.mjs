import assert from 'node:assert/strict';
import { test } from 'node:test';
import { io } from 'socket.io-client';
import { startService } from '../server.mjs';

async function post(base, path, body) {
  const res = await fetch(base + path, { method: 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: await res.text() };
}

test('scripted answers run before the default route and requests are recorded', async (t) => {
  const service = await startService();
  t.after(() => service.close());
  const control = `http://127.0.0.1:${service.ports.control}`;
  await post(control, '/control/script', {
    method: 'POST',
    path: '/desk_user/create',
    responses: [{ status: 503, body: 'busy' }],
  });
  const first = await post(service.baseUrl, '/desk_user/create');
  assert.deepEqual(first, { status: 503, body: 'busy' });
  const second = await post(service.baseUrl, '/desk_user/create');
  assert.equal(second.status, 200);
  const created = JSON.parse(second.body);
  assert.equal(created.code, 200);
  assert.match(created.data.uuid, /^[0-9a-f-]{36}$/);
  const requests = await (await fetch(`${control}/control/requests?path=/desk_user/create`)).json();
  assert.equal(requests.length, 2);
  assert.equal((await post(service.baseUrl, '/nowhere')).status, 404);
});

test('socket.io events are recorded and emitted through the control API', async (t) => {
  const service = await startService();
  t.after(() => service.close());
  const control = `http://127.0.0.1:${service.ports.control}`;
  const client = io(service.baseUrl, { transports: ['websocket'], reconnection: false });
  t.after(() => client.close());
  await new Promise((resolve) => client.on('connect', resolve));
  const received = new Promise((resolve) => client.on('nativeWebRtcAnswer', resolve));
  client.emit('qvTandryJoin', { deskUserUuid: 'u' });
  await post(control, '/control/sio/emit', { name: 'nativeWebRtcAnswer', payload: { data: { sdp: 'x' } } });
  assert.deepEqual(await received, { data: { sdp: 'x' } });
  const events = await (await fetch(`${control}/control/sio/events`)).json();
  assert.deepEqual(events.map((e) => [e.name, e.args]), [['qvTandryJoin', [{ deskUserUuid: 'u' }]]]);
});

test('the ICE-server route answers the POST the host sends, with the list the test serves', async (t) => {
  const service = await startService();
  t.after(() => service.close());
  const empty = await post(service.baseUrl, '/webrtc/ice-servers');
  assert.equal(empty.status, 200);
  assert.deepEqual(JSON.parse(empty.body).data.iceServers, []);
  service.iceServers = [{ urls: ['turn:198.18.0.1:3478?transport=udp'], username: 'u', credential: 'c' }];
  const served = JSON.parse((await post(service.baseUrl, '/webrtc/ice-servers')).body);
  assert.deepEqual(served, {
    code: 200,
    message: 'success',
    data: { iceServers: service.iceServers, expiresAt: null, refreshAfter: null },
  });
  assert.equal((await fetch(`${service.baseUrl}/webrtc/ice-servers`)).status, 404);
});
