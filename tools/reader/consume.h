// Reading the monitoring topic: a plain librdkafka consumer assigned to
// every partition of the topic.
#pragma once

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace reader {

// What the reader knows of its own progress, for its health metrics;
// updated before each tick.
struct consume_status {
  // Per monitoring topic partition read: records between the reader's
  // position and the partition's end, as the last fetch saw it.
  std::map<int32_t, int64_t> lag;
  // Every partition read has reached the end it had when reading started
  // (or when the reader group last handed partitions out): what was built
  // from the look-back is complete.
  bool caught_up = false;
  // How far the catch-up is: offsets read of those to read up to the ends
  // known when it began (at start, or at the reader group's last
  // hand-out). Neither the ends nor what is read go back while it lasts,
  // so the share read only grows.
  struct progress {
    int64_t to_read = 0, read = 0;
    int64_t begun_ms = 0;  // mono_ms when it began
    double percent() const {
      if (to_read <= 0)
        return 100.0;
      return 100.0 * static_cast<double>(std::min(read, to_read)) / static_cast<double>(to_read);
    }
    // At the pace so far; -1 while nothing is read yet.
    int64_t seconds_left(int64_t now_mono_ms) const {
      if (read >= to_read)
        return 0;
      if (read <= 0 || now_mono_ms <= begun_ms)
        return -1;
      const double per_ms = static_cast<double>(read) / static_cast<double>(now_mono_ms - begun_ms);
      return static_cast<int64_t>(static_cast<double>(to_read - read) / per_ms / 1000 + 0.999);
    }
  } catch_up;
};

struct consume_options {
  std::string bootstrap = "localhost:9092";
  std::string topic = "_tessarine-monitoring";
  std::vector<std::pair<std::string, std::string>> props;  // -X key=value, applied last
  bool from_beginning = false;
  // Without from_beginning: start at the records published in the last
  // look_back_ms (0: at new records).
  int64_t look_back_ms = 0;
  bool exit_at_end = false;  // stop once every partition is read to its end
  double duration_s = 0;     // stop after this long; 0: no limit
  // A consumer group of readers: they share the topic's partitions and
  // resume from the positions the group committed (from the start, or the
  // end, when it has none). Empty: this reader alone reads every partition.
  std::string reader_group;
  consume_status *status = nullptr;  // filled in when given
  // With a reader group: every hand-out clears what was built from the
  // records (on_rebuild) and reads the look-back of every partition this
  // reader now has again. Records this reader counted already, or that
  // the group's committed positions say another reader counted, come to
  // on_reread rather than to on_message, so counters count each record
  // once across the group while the rest is rebuilt. from_start: every
  // partition is read again from its first record (with from_beginning),
  // so sessions are seen from their start.
  std::function<void(bool from_start)> on_rebuild;
  std::function<void(const rd_kafka_message_t *)> on_reread;
  // A reader alone: the records below the end each partition had when
  // reading began (the look-back read again at every start) come here
  // rather than to on_message, when given; what comes after is new.
  std::function<void(const rd_kafka_message_t *)> on_history;
};

// Whether the cluster of the options answers: false, with a reason naming
// the address actually used, when every broker stays unreachable for a few
// seconds (or none answers within 15).
bool reachable(const consume_options &opt, std::string *error);

// Calls on_message for every record and on_tick about once a second, until
// the end condition of the options holds or *stop becomes true. Returns 0,
// or 1 with a reason in *error.
int consume(const consume_options &opt, const std::function<void(const rd_kafka_message_t *)> &on_message,
            const std::function<void()> &on_tick, const std::atomic<bool> *stop, std::string *error);

}  // namespace reader
