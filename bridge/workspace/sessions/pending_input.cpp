#include "bridge/workspace/sessions/pending_input.hpp"

#include <cmath>
#include <optional>
#include <string_view>

namespace bridge::pending_input {

namespace {

const Value& member(const Value& value, std::string_view name) {
  static const Value null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(name);
  return it == value.end() ? null_value : *it;
}

bool has_type(const Value& value, std::string_view type) {
  const Value& t = member(value, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

std::optional<double> delta(const Value& value, std::string_view name) {
  const Value& d = member(value, name);
  if (!d.is_number()) return std::nullopt;
  const double v = d.get<double>();
  if (!std::isfinite(v) || std::fabs(v) > max_wheel_delta) return std::nullopt;
  return v;
}

}  // namespace

bool merge_pointer(Value& earlier, const Value& later) {
  if (has_type(later, "hover") && has_type(earlier, "hover") && member(earlier, "stream") == member(later, "stream")) {
    earlier = later;
    return true;
  }
  if (!has_type(earlier, "scroll") || !has_type(later, "scroll")) return false;
  for (std::string_view key : {"stream", "nodeId", "rx", "ry"})
    if (member(earlier, key) != member(later, key)) return false;
  auto edx = delta(earlier, "dx"), edy = delta(earlier, "dy"), ldx = delta(later, "dx"), ldy = delta(later, "dy");
  if (!edx || !edy || !ldx || !ldy) return false;
  const double dx = *edx + *ldx, dy = *edy + *ldy;
  if (!(std::fabs(dx) <= max_wheel_delta) || !(std::fabs(dy) <= max_wheel_delta)) return false;
  earlier["dx"] = dx;
  earlier["dy"] = dy;
  return true;
}

PendingInput::PendingInput() : entries_(std::make_shared<Entries>()) {}

bool PendingInput::push(Value value) const {
  {
    std::lock_guard lock(entries_->mu);
    auto& queue = entries_->queue;
    if (!queue.empty()) {
      Value& last = queue.back();
      if (has_type(value, "application-input") && has_type(last, "application-input") &&
          member(value, "id") == member(last, "id")) {
        Value command = member(last, "command");
        if (merge_pointer(command, member(value, "command"))) {
          last["command"] = std::move(command);
          return true;
        }
      }
      if (merge_pointer(last, value)) return true;
      if (queue.size() >= capacity) return false;
    }
    queue.push_back(std::move(value));
  }
  wake_.notify_one();
  return true;
}

void PendingInput::replace(Value value) const {
  {
    std::lock_guard lock(entries_->mu);
    entries_->queue.clear();
    entries_->queue.push_back(std::move(value));
  }
  wake_.notify_one();
}

boost::asio::awaitable<Value> PendingInput::next() const {
  auto entries = entries_;
  auto wake = wake_;
  for (;;) {
    {
      std::lock_guard lock(entries->mu);
      if (!entries->queue.empty()) {
        Value out = std::move(entries->queue.front());
        entries->queue.pop_front();
        co_return out;
      }
    }
    co_await wake.notified();
  }
}

std::size_t PendingInput::size() const {
  std::lock_guard lock(entries_->mu);
  return entries_->queue.size();
}

}  // namespace bridge::pending_input
