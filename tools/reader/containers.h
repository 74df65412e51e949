// The fast path's containers, apart from what they hold: a fleet's records
// come by the million, and each of these saves a lookup, an allocation or
// a walk per record. Nothing here knows what a record is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace reader {

// Counts by latency bucket, held apart and only once a histogram came: most
// fleets send none, and a window's flows are kept by the hundred thousand.
class bucket_counts {
 public:
  using map = std::map<uint32_t, uint64_t>;
  bucket_counts() = default;
  bucket_counts(const bucket_counts &o) : p_(o.p_ ? std::make_unique<map>(*o.p_) : nullptr) {}
  bucket_counts(bucket_counts &&) noexcept = default;
  bucket_counts &operator=(const bucket_counts &o) {
    p_ = o.p_ ? std::make_unique<map>(*o.p_) : nullptr;
    return *this;
  }
  bucket_counts &operator=(bucket_counts &&) noexcept = default;
  operator const map &() const { return p_ ? *p_ : none(); }
  uint64_t &operator[](uint32_t bucket) {
    if (!p_)
      p_ = std::make_unique<map>();
    return (*p_)[bucket];
  }
  map::const_iterator begin() const { return static_cast<const map &>(*this).begin(); }
  map::const_iterator end() const { return static_cast<const map &>(*this).end(); }
  bool empty() const { return !p_ || p_->empty(); }
  friend bool operator==(const bucket_counts &a, const bucket_counts &b) {
    return static_cast<const map &>(a) == static_cast<const map &>(b);
  }
  friend bool operator==(const map &a, const bucket_counts &b) { return a == static_cast<const map &>(b); }

 private:
  static const map &none() {
    static const map empty;
    return empty;
  }
  std::unique_ptr<map> p_;
};

// A hash index in front of a std::map (ordered, for output): every record
// looks several entries up. It points into the map, so a copy starts empty
// and it must be cleared whenever entries of the map are erased.
template <typename K, typename V, typename H>
struct map_index : std::unordered_map<K, V *, H> {
  map_index() = default;
  map_index(const map_index &) : std::unordered_map<K, V *, H>() {}
  map_index &operator=(const map_index &) {
    this->clear();
    return *this;
  }
};


// The sequence numbers seen, as ranges: a session that runs for months in
// order keeps one range, not one entry per record. The highest range is
// kept apart, as most inserts extend it.
class sequence_set {
 public:
  // False when seq was seen already.
  bool insert(int64_t seq);
  int64_t size() const { return count_; }
  int64_t first() const { return !below_.empty() ? below_.begin()->first : count_ ? top_first_ : 0; }
  size_t ranges() const { return below_.size() + (count_ ? 1 : 0); }

 private:
  bool insert_below(int64_t seq);
  int64_t top_first_ = 0, top_last_ = 0;  // the highest range, once count_ > 0
  std::map<int64_t, int64_t> below_;      // first -> last, disjoint, not adjacent
  int64_t count_ = 0;
};

// A topic-partition's figures by window start, in order: arrays, as records
// come in window order but for some late ones (a monitoring topic's
// partitions are read in turns); the starts apart, so that finding a window
// reads a line or two, and the last start beside them, as a record's window
// is most often the last.
//
// Apart: each window's figures in an allocation of their own, which stays
// where it is, and the newest's address beside the starts, for figures too
// large to move as an array grows. An array of them left behind the blocks
// it outgrew, which nothing took again (a fleet's topic-partitions grow in
// step): an audit's windows took some 6 KB a topic-partition of 10 windows
// where they take 2.4 KB.
template <typename V, bool Apart = false>
class window_array {
  using slot = std::conditional_t<Apart, std::unique_ptr<V>, V>;
  static V &of(slot &s) {
    if constexpr (Apart)
      return *s;
    else
      return s;
  }
  static const V &of(const slot &s) { return of(const_cast<slot &>(s)); }
  static slot made() {
    if constexpr (Apart)
      return std::make_unique<V>();
    else
      return V();
  }

 public:
  window_array() = default;
  window_array(const window_array &o) : starts_(o.starts_), last_(o.last_) {
    if constexpr (Apart) {
      figures_.reserve(o.figures_.size());
      for (const slot &f : o.figures_)
        figures_.push_back(std::make_unique<V>(*f));
      newest_ = figures_.empty() ? nullptr : figures_.back().get();
    } else {
      figures_ = o.figures_;
    }
  }
  window_array &operator=(const window_array &o) {
    if (this != &o)
      *this = window_array(o);
    return *this;
  }
  window_array(window_array &&) noexcept = default;
  window_array &operator=(window_array &&) noexcept = default;

  // The window's figures, made when it has none.
  V &operator[](int64_t window) {
    if (!starts_.empty() && last_ == window)
      return newest();
    if (starts_.empty() || last_ < window) {
      starts_.push_back(window);
      last_ = window;
      figures_.push_back(made());
      if constexpr (Apart)
        newest_ = figures_.back().get();
      return of(figures_.back());
    }
    auto at = std::lower_bound(starts_.begin(), starts_.end(), window);
    const auto i = at - starts_.begin();
    if (*at != window) {
      starts_.insert(at, window);
      figures_.insert(figures_.begin() + i, made());
    }
    return of(figures_[static_cast<size_t>(i)]);
  }
  const V &at(int64_t window) const {
    auto at = std::lower_bound(starts_.begin(), starts_.end(), window);
    if (at == starts_.end() || *at != window)
      throw std::out_of_range("window_array::at");
    return of(figures_[static_cast<size_t>(at - starts_.begin())]);
  }
  // Drops the windows that start before window.
  void erase_before(int64_t window) {
    const auto n = std::lower_bound(starts_.begin(), starts_.end(), window) - starts_.begin();
    starts_.erase(starts_.begin(), starts_.begin() + n);
    figures_.erase(figures_.begin(), figures_.begin() + n);
    if constexpr (Apart)
      if (figures_.empty())
        newest_ = nullptr;
  }
  bool empty() const { return starts_.empty(); }
  size_t size() const { return starts_.size(); }
  int64_t first_window() const { return starts_.front(); }
  int64_t last_window() const { return last_; }
  // The figures alone, in order of start.
  std::vector<V> &figures()
    requires(!Apart)
  {
    return figures_;
  }
  const std::vector<V> &figures() const
    requires(!Apart)
  {
    return figures_;
  }
  // The newest window, and where the next one goes.
  void prefetch_newest() const
    requires(!Apart)
  {
    const char *newest = reinterpret_cast<const char *>(&figures_.back());
    for (size_t at = 0; at < sizeof(V); at += 64)
      __builtin_prefetch(newest + at);
    if (figures_.size() < figures_.capacity())
      for (size_t at = 0; at < sizeof(V); at += 64)
        __builtin_prefetch(newest + sizeof(V) + at, 1);
  }

  // (start, figures) in order of start.
  struct const_iterator {
    const window_array *m;
    size_t i;
    std::pair<const int64_t &, const V &> operator*() const { return {m->starts_[i], of(m->figures_[i])}; }
    const_iterator &operator++() {
      i++;
      return *this;
    }
    bool operator!=(const const_iterator &o) const { return i != o.i; }
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, starts_.size()}; }

 private:
  V &newest() {
    if constexpr (Apart)
      return *newest_;
    else
      return figures_.back();
  }
  std::vector<int64_t> starts_;
  std::vector<slot> figures_;
  int64_t last_ = 0;      // starts_.back(), once there is one
  V *newest_ = nullptr;  // Apart: figures_.back()'s, once there is one
};
template <typename V>
using window_list = window_array<V, true>;

// A pointer into a container of its owner: a copy of the owner starts
// without it.
template <typename T>
struct owned_ptr {
  T *p = nullptr;
  owned_ptr() = default;
  owned_ptr(const owned_ptr &) {}
  owned_ptr &operator=(const owned_ptr &) {
    p = nullptr;
    return *this;
  }
  owned_ptr &operator=(T *q) {
    p = q;
    return *this;
  }
  T *operator->() const { return p; }
  T &operator*() const { return *p; }
  explicit operator bool() const { return p != nullptr; }
};

// A pointer found once and kept while its owner's generation stays the
// same (the owner bumps it whenever it erases what such pointers point to);
// a copy starts without it.
struct cached_ptr {
  const void *owner = nullptr;
  uint64_t gen = 0;
  void *p = nullptr;
  cached_ptr() = default;
  cached_ptr(const cached_ptr &) {}
  cached_ptr &operator=(const cached_ptr &) {
    owner = nullptr;
    p = nullptr;
    return *this;
  }
  void *get(const void *o, uint64_t g) const { return owner == o && gen == g ? p : nullptr; }
  void set(const void *o, uint64_t g, void *q) {
    owner = o;
    gen = g;
    p = q;
  }
};

// Generations of every owner (models, reconcilers) come from one counter, so that a
// pointer kept for one never matches another made at the same address.
uint64_t fresh_generation();

}  // namespace reader
