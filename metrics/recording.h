// Message metric recording: every delivered (producer) or consumed
// (consumer) message without error is added to its topic-partition's
// window. The recorder is what recording needs of an instance; the
// instance embeds it, and the librdkafka callbacks (interceptor/) hand it
// the facts of each message.
#pragma once

#include "metrics/tp.h"
#include "metrics/tpindex.h"
#include "platform/diag.h"
#include "platform/tinycthread.h"

#include <librdkafka/rdkafka.h>
#include <cstdint>

// What recording needs of one message, read from librdkafka before any
// lock is taken.
struct message_facts {
  const char *topic;
  int32_t partition;
  int64_t size;  // key + value bytes
  int64_t timestamp;
  rd_kafka_timestamp_type_t tstype;
  int64_t latency_us;  // producer: produce call to delivery report, -1 unknown
  int64_t offset;
};

// Windows a recorder's tables may have on their logs at once (2^20).
inline constexpr int64_t RECORDING_LOG_WINDOWS = int64_t{1} << 20;

struct recorder {
  // What the tables' logs share (see timebucket.h): the room for windows
  // on them (once it is spent a full chunk folds in place), and the count
  // of the windows waiting there, from which the publisher wants an early
  // pass. Written by recorders that log: first, a cache line away from
  // what every message reads.
  timebucket_logs logs;
  // Guards changes of tpmap and tpidx and the ignored-message counters:
  // taken by the first message of a topic-partition, never for long.
  mtx_t map_lock;
  int64_t ignored_cnt;
  diag_limiter ignored_log;
  struct tpmap tpmap;
  const diag *lines;  // where its lines go
  // What every message reads, and none writes.
  // Set (atomically) as the instance ends. librdkafka goes on calling the
  // message interceptors after on_destroy (for purged and in-flight
  // messages), but only on the client's threads, and the instance ends
  // once the last of them has: a message that finds the flag set returns,
  // and none can be recording when the tables go right after it.
  int32_t closed;
  int32_t client_type;  // 1 producer (or any non-consumer), 0 consumer
  int32_t publish_ms;   // the window length
  int32_t histogram;    // latency histograms in window records
  // Lookup in front of tpmap; found without a lock, changed under map_lock.
  struct tpindex tpidx;
};

// False (with nothing left to release) when a lock or the map could not be
// made.
[[nodiscard]] bool recording_init(recorder *r, int32_t client_type, int32_t publish_ms,
                                  int32_t histogram, const diag *lines);
void recording_destroy(recorder *r);

// Records one message; now_ms is the wall clock, read by the caller when
// the message needs it (a consumer's latency, a message without
// timestamp).
// @locality the thread of the librdkafka callback; takes the entry's lock
// (and map_lock for a first message)
void recording_add(recorder *r, const message_facts &m, int64_t now_ms);
// Whether recording_add needs the wall clock for m.
bool recording_needs_clock(const recorder *r, const message_facts &m);
