#include "common/rtc/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>

namespace rtc::sdp {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T> std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "a=<name>:<pt> <rest>" -> pt and rest
std::optional<std::pair<std::string, std::string>> pt_attribute(std::string_view line,
                                                                std::string_view name) {
  std::string prefix = "a=" + std::string(name) + ":";
  if (!starts_with(line, prefix)) return std::nullopt;
  auto rest = line.substr(prefix.size());
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::pair{std::string(rest), std::string()};
  return std::pair{std::string(rest.substr(0, sp)), std::string(rest.substr(sp + 1))};
}

bool is_repair(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "rtx" || lower == "red" || lower == "ulpfec" || starts_with(lower, "flexfec");
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

}  // namespace

std::vector<Media> parse(std::string_view text) {
  std::vector<Media> out;
  std::optional<std::string> session_ufrag;
  struct Pending {
    std::string fmtp;
    std::vector<std::string> fb;
    std::optional<std::pair<std::string, std::uint32_t>> map;
  };
  std::vector<std::vector<std::pair<std::string, Pending>>> per_media;

  auto find_pt = [&](std::string_view pt) -> Pending* {
    if (per_media.empty()) return nullptr;
    for (auto& [k, v] : per_media.back())
      if (k == pt) return &v;
    return nullptr;
  };

  for (auto line : split_lines(text)) {
    if (starts_with(line, "m=")) {
      auto words = split_words(line.substr(2));
      Media m;
      if (!words.empty()) m.kind = std::string(words[0]);
      if (words.size() > 1) {
        auto port = words[1].substr(0, words[1].find('/'));
        m.port = number<std::uint16_t>(port).value_or(0);
      }
      if (words.size() > 2) m.protocol = std::string(words[2]);
      per_media.emplace_back();
      for (std::size_t i = 3; i < words.size(); ++i) {
        m.formats.emplace_back(words[i]);
        per_media.back().emplace_back(std::string(words[i]), Pending{});
      }
      out.push_back(std::move(m));
      continue;
    }
    if (starts_with(line, "a=ice-ufrag:")) {
      std::string v(line.substr(12));
      if (out.empty()) session_ufrag = v;
      else out.back().ice_ufrag = v;
      continue;
    }
    if (out.empty()) continue;
    if (starts_with(line, "a=mid:")) {
      out.back().mid = std::string(line.substr(6));
    } else if (auto a = pt_attribute(line, "rtpmap")) {
      if (auto* p = find_pt(a->first)) {
        auto slash = a->second.find('/');
        std::string name = a->second.substr(0, slash);
        std::uint32_t rate = 0;
        if (slash != std::string::npos) {
          auto r = std::string_view(a->second).substr(slash + 1);
          r = r.substr(0, r.find('/'));
          rate = number<std::uint32_t>(r).value_or(0);
        }
        p->map = std::pair{name, rate};
      }
    } else if (auto f = pt_attribute(line, "fmtp")) {
      if (auto* p = find_pt(f->first)) p->fmtp = f->second;
    } else if (auto b = pt_attribute(line, "rtcp-fb")) {
      if (auto* p = find_pt(b->first)) p->fb.push_back(b->second);
    }
  }

  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!out[i].ice_ufrag) out[i].ice_ufrag = session_ufrag;
    for (auto& [pt, p] : per_media[i]) {
      if (!p.map) continue;
      auto n = number<std::uint8_t>(pt);
      if (!n || *n > 127) continue;
      Codec c;
      c.payload_type = *n;
      c.encoding_name = p.map->first;
      c.clock_rate = p.map->second;
      c.fmtp = p.fmtp;
      c.rtcp_fb = p.fb;
      out[i].codecs.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<Codec> first_video_codec(std::string_view text) {
  for (const auto& m : parse(text)) {
    if (m.kind != "video" || m.port == 0) continue;
    for (const auto& f : m.formats)
      for (const auto& c : m.codecs)
        if (std::to_string(c.payload_type) == f && !is_repair(c.encoding_name)) return c;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string with_max_message_size(std::string_view text, std::uint32_t bytes) {
  const std::string attr = "a=max-message-size:" + std::to_string(bytes);
  auto lines = split_lines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::string_view> out;
  bool in_app = false, placed = false;
  auto finish_section = [&] {
    if (in_app && !placed) out.push_back(attr);
  };
  for (auto line : lines) {
    if (starts_with(line, "m=")) {
      finish_section();
      in_app = starts_with(line, "m=application");
      placed = false;
      out.push_back(line);
      continue;
    }
    if (in_app && starts_with(line, "a=max-message-size:")) {
      if (!placed) out.push_back(attr);
      placed = true;
      continue;
    }
    out.push_back(line);
  }
  finish_section();
  return join(out);
}

std::string with_video_codec_lines(std::string_view text, const std::vector<Codec>& codecs) {
  auto lines = split_lines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::deque<std::string> owned;  // stable storage for generated lines
  std::vector<std::string_view> out;
  bool in_video = false;
  auto ours = [&](std::string_view pt) -> const Codec* {
    for (const auto& c : codecs)
      if (std::to_string(c.payload_type) == pt) return &c;
    return nullptr;
  };
  for (auto line : lines) {
    if (starts_with(line, "m=")) in_video = starts_with(line, "m=video");
    if (in_video) {
      auto fb = pt_attribute(line, "rtcp-fb");
      auto fm = pt_attribute(line, "fmtp");
      if ((fb && ours(fb->first)) || (fm && ours(fm->first))) continue;  // replaced below
      if (auto map = pt_attribute(line, "rtpmap")) {
        out.push_back(line);
        if (const Codec* c = ours(map->first)) {
          if (!c->fmtp.empty())
            out.push_back(owned.emplace_back("a=fmtp:" + map->first + " " + c->fmtp));
          for (const auto& f : c->rtcp_fb)
            out.push_back(owned.emplace_back("a=rtcp-fb:" + map->first + " " + f));
        }
        continue;
      }
    }
    out.push_back(line);
  }
  return join(out);
}

}  // namespace rtc::sdp
