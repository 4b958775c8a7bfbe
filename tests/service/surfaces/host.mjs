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
  // The host asks for its ICE servers with POST and the session's bearer token; the list served
  // is service.iceServers (none unless a test sets one).
  service.iceServers ??= [];
  service.route('POST', '/webrtc/ice-servers', () => ({
    status: 200,
    body: { code: 200, message: 'success', data: { iceServers: service.iceServers, expiresAt: null, refreshAfter: null } },
  }));
}
