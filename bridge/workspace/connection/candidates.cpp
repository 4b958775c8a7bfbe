// The candidate log of one DOM peer connection.
#include "bridge/workspace/connection/candidates.hpp"

#include <algorithm>

#include "common/core/text.hpp"

namespace bridge::connection {

namespace {

// Splits at runs of Unicode white space (the text is UTF-8; a broken sequence is not white space).
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < line.size()) {
    const auto lead = static_cast<unsigned char>(line[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    n = std::min(n, line.size() - i);
    char32_t c = 0xFFFD;
    if (n == 1) {
      c = lead;
    } else if (common::text::is_valid_utf8(line.substr(i, n))) {
      const auto u16 = common::text::to_utf16(line.substr(i, n));
      if (u16.size() == 1) c = u16[0];
    }
    const bool space = common::text::is_white_space(c);
    if (space && in_token) {
      out.push_back(line.substr(start, i - start));
      in_token = false;
    } else if (!space && !in_token) {
      start = i;
      in_token = true;
    }
    i += n;
  }
  if (in_token) out.push_back(line.substr(start));
  return out;
}

}  // namespace

bool candidates_equal(const CandidateRecord& a, const CandidateRecord& b) {
  return a.candidate == b.candidate && a.sdp_mid == b.sdp_mid && a.sdp_mline_index == b.sdp_mline_index &&
         a.username_fragment == b.username_fragment;
}

bool is_relay_candidate(std::string_view line) {
  const auto t = tokens(line);
  const auto typ = std::find(t.begin(), t.end(), std::string_view("typ"));
  return typ != t.end() && typ + 1 != t.end() && typ[1] == "relay";
}

void CandidateLog::record_candidate(CandidateRecord record) {
  const bool relay = is_relay_candidate(record.candidate);
  const bool in_seen = std::find(seen_.begin(), seen_.end(), record) != seen_.end();
  if (!in_seen && (relay || seen_.size() < kMaxSeen)) seen_.push_back(record);
  if (std::find(offered_.begin(), offered_.end(), record) != offered_.end()) return;
  if (offered_.size() >= kMaxOffered) return;
  if (!relay && !offered_.empty() && relay_expected_) {
    const bool has_relay = std::any_of(offered_.begin(), offered_.end(),
                                       [](const CandidateRecord& r) { return is_relay_candidate(r.candidate); });
    if (!has_relay && offered_.size() >= kMaxOffered - 1) return;  // all offered are non-relay here
  }
  offered_.push_back(std::move(record));
}

bool CandidateLog::has_relay_candidate() const {
  return std::any_of(seen_.begin(), seen_.end(), [](const CandidateRecord& r) { return is_relay_candidate(r.candidate); });
}

std::vector<CandidateRecord> CandidateLog::snapshot() const {
  std::lock_guard lock(mu_);
  return offered_;
}

std::vector<CandidateRecord> CandidateLog::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace bridge::connection
