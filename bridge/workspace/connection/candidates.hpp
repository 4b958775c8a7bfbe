// The local ICE candidates of one DOM peer connection: which were seen (is there a relay one yet?)
// and which go to the viewer with the answer (at most 32 distinct ones; while a relay candidate is
// expected but not there, the last place stays free for it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::connection {

inline constexpr std::size_t kMaxSeen = 64;
inline constexpr std::size_t kMaxOffered = 32;

struct CandidateRecord {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// All four fields equal: an optional one absent in both or present in both with equal texts (byte
// for byte). The log's look-ups and the tests compare records through ==, which is this.
bool candidates_equal(const CandidateRecord& a, const CandidateRecord& b);
inline bool operator==(const CandidateRecord& a, const CandidateRecord& b) { return candidates_equal(a, b); }

// The first "typ" token (tokens split at runs of Unicode white space) is followed by "relay".
bool is_relay_candidate(std::string_view line);

class CandidateLog {
public:
  explicit CandidateLog(bool relay_expected) : relay_expected_(relay_expected) {}
  static std::shared_ptr<CandidateLog> create(bool relay_expected) {
    return std::make_shared<CandidateLog>(relay_expected);
  }

  // Callers hold mutex() around these two.
  void record_candidate(CandidateRecord record);
  bool has_relay_candidate() const;
  std::mutex& mutex() const { return mu_; }

  // Takes the lock itself.
  std::vector<CandidateRecord> snapshot() const;
  std::vector<CandidateRecord> seen() const;

  bool relay_expected() const noexcept { return relay_expected_; }

private:
  mutable std::mutex mu_;
  std::vector<CandidateRecord> seen_;
  std::vector<CandidateRecord> offered_;
  const bool relay_expected_;
};

}  // namespace bridge::connection
