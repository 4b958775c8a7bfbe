#include "host/formats/host_files.hpp"

#include "common/json/json.hpp"

namespace host_files {

namespace cj = common::json;

constexpr auto describe(cj::For<HostCredentialState>) {
  using namespace cj;
  using R = HostCredentialState;
  return record<R>("HostCredentialState", required("deskUserUuid", &R::desk_user_uuid),
                   required("deskUserPassword", &R::desk_user_password),
                   defaulted("deskUserInstanceId", &R::desk_user_instance_id))
      .skip_unknown();
}

constexpr auto describe(cj::For<ConnectionRecord>) {
  using namespace cj;
  using R = ConnectionRecord;
  return record<R>("ConnectionRecord", required("instanceId", &R::instance_id), required("device", &R::device),
                   required("password", &R::password), required("url", &R::url),
                   optional("screenUrl", &R::screen_url), required("updatedAt", &R::updated_at))
      .skip_unknown()
      .omit_absent();
}

namespace {

void write_bounds(cj::Writer& w, const WindowBounds& b) {
  w.begin_object();
  w.key("x");
  w.signed_integer(b.x);
  w.key("y");
  w.signed_integer(b.y);
  w.key("width");
  w.unsigned_integer(b.width);
  w.key("height");
  w.unsigned_integer(b.height);
  w.end_object();
}

void write_entry(cj::Writer& w, const AppWindowListEntry& e) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("hwnd");
  w.unsigned_integer(e.hwnd);
  w.key("pid");
  if (e.pid) {
    w.unsigned_integer(*e.pid);
  } else {
    w.null();
  }
  w.key("app_name");
  w.string(e.app_name);
  w.key("title");
  w.string(e.title);
  if (e.bounds) {
    w.key("bounds");
    write_bounds(w, *e.bounds);
  }
  w.end_object();
}

}  // namespace

common::Result<HostCredentialState> HostCredentialState::from_json(std::string_view text) {
  return cj::from_text<HostCredentialState>(text);
}

common::Result<ConnectionRecord> ConnectionRecord::from_json(std::string_view text) {
  return cj::from_text<ConnectionRecord>(text);
}

std::string HostCredentialState::serialize(const HostCredentialState& state) {
  return cj::to_pretty_text(state);
}

std::string ConnectionRecord::serialize(const ConnectionRecord& record) { return cj::to_pretty_text(record); }

std::string window_list_document(std::span<const AppWindowListEntry> entries) {
  std::string out;
  cj::Writer w(out, true);
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
  out.push_back('\n');
  return out;
}

std::string link_record_document(const ConnectionRecord& record) {
  return ConnectionRecord::serialize(record) + "\n";
}

}  // namespace host_files
