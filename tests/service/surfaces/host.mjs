// The host's service API: credential creation and login, ICE servers.
import crypto from 'node:crypto';

export function install(service) {
  service.route('POST', '/desk_user/create', () => ({
    status: 200,
    body: {
      code: 200,
      message: 'success',
      data: { uuid: crypto.randomUUID(), password: crypto.randomBytes(8).toString('hex') },
    },
  }));
  service.route('POST', '/desk_user/login', () => ({ status: 200, body: { code: 200, message: 'success', data: null } }));
  service.route('GET', '/webrtc/ice-servers', () => ({
    status: 200,
    body: { code: 200, message: 'success', data: { iceServers: [], expiresAt: null, refreshAfter: null } },
  }));
}
