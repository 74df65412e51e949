#include "tools/reader/containers.h"

#include <atomic>
#include <iterator>

namespace reader {

uint64_t fresh_generation() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

bool sequence_set::insert(int64_t seq) {
  if (count_ == 0) {
    top_first_ = top_last_ = seq;
  } else if (seq > top_last_) {
    if (seq == top_last_ + 1) {
      top_last_ = seq;
    } else {
      below_.emplace(top_first_, top_last_);
      top_first_ = top_last_ = seq;
    }
  } else if (seq >= top_first_) {
    return false;
  } else if (seq == top_first_ - 1) {
    top_first_ = seq;
    // Joins the highest range below when it now touches it.
    if (!below_.empty() && std::prev(below_.end())->second + 1 == seq) {
      top_first_ = std::prev(below_.end())->first;
      below_.erase(std::prev(below_.end()));
    }
  } else if (!insert_below(seq)) {
    return false;
  }
  count_++;
  return true;
}

// seq below the highest range and not next to it.
bool sequence_set::insert_below(int64_t seq) {
  // The range that starts at or before seq.
  auto next = below_.upper_bound(seq);
  if (next != below_.begin()) {
    auto prev = std::prev(next);
    if (seq <= prev->second)
      return false;
    if (seq == prev->second + 1) {
      prev->second = seq;
      // Joins the following range when it now touches it.
      if (next != below_.end() && next->first == seq + 1) {
        prev->second = next->second;
        below_.erase(next);
      }
      return true;
    }
  }
  if (next != below_.end() && next->first == seq + 1) {
    int64_t last = next->second;
    below_.erase(next);
    below_[seq] = last;
  } else {
    below_[seq] = seq;
  }
  return true;
}

}  // namespace reader
