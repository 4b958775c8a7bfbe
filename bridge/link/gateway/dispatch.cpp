#include "bridge/link/gateway/dispatch.hpp"

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/link/identity/device.hpp"
#include "common/async/timer.hpp"
#include "common/core/text.hpp"
#include "common/net/url.hpp"

namespace bridge::gateway {

namespace {


common::Error sentence(std::string_view text) { return common::fail(std::string(text)); }

bool breaks_url_characters(std::string_view url) {
  // Unicode white space, and the characters that would carry a path, user or fragment.
  const std::u16string units = common::text::to_utf16(url);
  for (std::size_t k = 0; k < units.size(); ++k) {
    char32_t c = units[k];
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[k + 1] - 0xDC00);
      ++k;
    }
    if (common::text::is_white_space(c) || c == '#' || c == '/' || c == '@' || c == '\\') return true;
  }
  return false;
}

bool credential_ok(const members::Omittable<std::string>& v) {
  return v && common::text::utf16_length(*v) >= 1 && common::text::utf16_length(*v) <= 256;
}
bool credential_ok(const members::Omittable<members::Secret>& v) {
  return v && common::text::utf16_length(v->reveal()) >= 1 && common::text::utf16_length(v->reveal()) <= 256;
}

awaitable<common::Result<void>> on_discover(const Request& r, const Discover& c, session::gateway::Sessions& s) {
  if (s.pending_discovery) co_return sentence(kDiscoveryPending);
  s.pending_discovery = PendingReply::create(r.request_id);
  if (!s.session->push(session::formats::DiscoverApps{c.refresh, r.request_id})) co_return sentence(kBusy);
  co_return common::ok();
}

awaitable<common::Result<void>> on_open(const Request& r, const Open& c, session::gateway::Sessions& s) {
  if (s.pending_replies.contains(c.id)) co_return sentence(kOpening);
  ORVELLA_CO_TRY(co_await detach_application(s, c.application_id));
  s.stream_owners[c.id] = c.application_id;
  s.pending_replies.insert_or_assign(c.id, PendingReply::create(r.request_id));
  if (!s.session->push(session::formats::ApplicationOpen{c.id, c.application_id, session::formats::ApplicationMode::stream}))
    co_return sentence(kBusy);
  co_return common::ok();
}

awaitable<common::Result<void>> on_input(const Request& r, const Input& c, session::gateway::Sessions& s) {
  const auto owner = s.stream_owners.find(c.id);
  if (owner == s.stream_owners.end() || owner->second != c.application_id) co_return sentence(kStaleStream);
  if (s.pending_replies.contains(c.id)) co_return sentence(kWindowBusy);
  auto page = dom::formats::PageCommand::from_json_value(c.command);
  if (!page || !std::holds_alternative<dom::formats::PageResize>(*page)) co_return sentence(kResizeOnly);
  s.pending_replies.insert_or_assign(c.id, PendingReply::create(r.request_id));
  if (!s.session->push_input(c.id, std::move(*page))) co_return sentence(kBusy);
  co_return common::ok();
}

awaitable<common::Result<void>> on_detach(const Request& r, const Detach& c, session::gateway::Sessions& s, Outbox& out) {
  const auto owner = s.stream_owners.find(c.id);
  if (owner != s.stream_owners.end() && owner->second == c.application_id) {
    s.stream_owners.erase(owner);
    (void)s.session->push(session::formats::ApplicationDetach{c.id});
  }
  co_await reply(out, r.request_id, empty_result(), s.limits.reply);
  co_return common::ok();
}

awaitable<Uuid> serve(std::shared_ptr<DomServer> server, DomOfferTask task) {
  const Uuid id = task.stream_id;
  co_await server->serve_dom_connection(std::move(task));
  co_return id;
}

awaitable<common::Result<void>> on_dom_offer(const Request& r, const DomOffer& c, session::gateway::Sessions& s,
                                             Outbox& out) {
  for (const auto& server : c.ice_servers) ORVELLA_CO_TRY(parse_ice_servers(server));
  if (!identity::is_device_secret(c.key.reveal()) || c.offer.size() > kMaxOffer) co_return sentence(kInvalidDomOffer);
  if (s.dom_connections.contains(c.id)) co_return sentence(kDomExists);
  ORVELLA_CO_TRY(co_await detach_application(s, c.application_id));
  s.stream_owners[c.id] = c.application_id;
  auto close = common::async::oneshot<std::monostate>();
  auto closed = common::async::oneshot<bool>();
  DomLink link;
  link.close.emplace(std::move(close.sender));
  link.closed.emplace(std::move(closed.receiver));
  s.dom_connections.insert_or_assign(c.id, std::move(link));
  DomOfferTask task{.stream_id = c.id,
                    .request_id = r.request_id,
                    .application_id = c.application_id,
                    .offer = c.offer,
                    .key = c.key,
                    .ice_servers = c.ice_servers,
                    .catalog = s.catalog,
                    .stun_url = s.stun_url,
                    .data_dir = s.data_dir,
                    .close = std::move(close.receiver),
                    .closed = std::move(closed.sender),
                    .outbound = out};
  s.dom_tasks.spawn(serve(s.dom_server, std::move(task)));
  co_return common::ok();
}

awaitable<common::Result<void>> on_dom_close(const Request& r, const DomClose& c, session::gateway::Sessions& s,
                                             Outbox& out) {
  const auto owner = s.stream_owners.find(c.id);
  if (owner != s.stream_owners.end() && owner->second == c.application_id) {
    ORVELLA_CO_TRY(co_await wait_dom_closed(s, c.id));
    s.stream_owners.erase(c.id);
  }
  co_await reply(out, r.request_id, empty_result(), s.limits.reply);
  co_return common::ok();
}

}  // namespace

common::Result<void> parse_ice_servers(const IceServer& server) {
  if (server.urls.empty() || server.urls.size() > 4) return sentence(kIceUrlCount);
  bool turn = false;
  for (const auto& url : server.urls) {
    if (common::text::utf16_length(url) > 512 || breaks_url_characters(url)) return sentence(kIceUrl);
    const auto colon = url.find(':');
    if (colon == std::string::npos) return sentence(kIceUrl);
    const std::string scheme = url.substr(0, colon);
    auto parsed = common::net::Url::parse("http://" + url.substr(colon + 1));
    if (!parsed.ok()) return std::move(parsed).error();
    if (scheme != "stun" && scheme != "turn" && scheme != "turns") return sentence(kIceUrl);
    if (!parsed->has_host() || parsed->host().empty()) return sentence(kIceUrl);
    if (parsed->port() && *parsed->port() == 0) return sentence(kIceUrl);
    const auto& q = parsed->query();
    if (q && *q != "transport=udp" && *q != "transport=tcp") return sentence(kIceUrl);
    if (url.starts_with("turn:") || url.starts_with("turns:")) turn = true;
  }
  if (turn) {
    if (!credential_ok(server.username) || !credential_ok(server.credential)) return sentence(kIceCredentials);
  } else if (server.username || server.credential) {
    return sentence(kIceCredentials);
  }
  return common::ok();
}

awaitable<common::Result<void>> wait_dom_closed(session::gateway::Sessions& s, const Uuid& stream_id) {
  auto entry = s.dom_connections.find(stream_id);
  if (entry == s.dom_connections.end()) co_return common::ok();
  if (entry->second.close) {
    (void)entry->second.close->send(std::monostate{});
    entry->second.close.reset();
  }
  if (!entry->second.closed) {
    // Its end was already read without a report: nothing is left to wait for.
    s.dom_connections.erase(entry);
    co_return common::ok();
  }
  auto& closed = *entry->second.closed;
  auto done = co_await common::async::with_timeout(s.limits.dom_close, closed.recv());
  if (!done) co_return sentence(kDomStillClosing);
  s.dom_connections.erase(stream_id);
  co_return common::ok();
}

awaitable<common::Result<void>> detach_application(session::gateway::Sessions& s, std::string_view application_id) {
  std::vector<Uuid> ids;
  for (const auto& [id, owner] : s.stream_owners)
    if (owner == application_id) ids.push_back(id);
  for (const auto& id : ids) {
    ORVELLA_CO_TRY(co_await wait_dom_closed(s, id));
    s.stream_owners.erase(id);
    s.pending_replies.erase(id);
    (void)s.session->push(session::formats::ApplicationDetach{id});
  }
  co_return common::ok();
}

awaitable<common::Result<void>> handle_command(const Request& request, session::gateway::Sessions& sessions, Outbox outbound) {
  const auto& cmd = request.command;
  if (auto* c = std::get_if<Discover>(&cmd)) co_return co_await on_discover(request, *c, sessions);
  if (auto* c = std::get_if<Open>(&cmd)) co_return co_await on_open(request, *c, sessions);
  if (auto* c = std::get_if<Input>(&cmd)) co_return co_await on_input(request, *c, sessions);
  if (auto* c = std::get_if<Detach>(&cmd)) co_return co_await on_detach(request, *c, sessions, outbound);
  if (auto* c = std::get_if<DomOffer>(&cmd)) co_return co_await on_dom_offer(request, *c, sessions, outbound);
  if (auto* c = std::get_if<DomClose>(&cmd)) co_return co_await on_dom_close(request, *c, sessions, outbound);
  if (std::holds_alternative<OpenWorkspaceFolder>(cmd)) co_return sentence(kNoWorkspaceFolder);
  co_await reply(outbound, request.request_id, empty_result(), sessions.limits.reply);
  co_return common::ok();
}

}  // namespace bridge::gateway
