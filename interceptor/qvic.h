// The interceptor instance: one per client created from a configuration that
// carries the plug-in. It owns the aggregates, the session, the private
// monitoring producer and the background thread that publishes every
// publish interval.
#pragma once

#include "interceptor/rdkapi.h"
#include "metrics/tp.h"
#include "metrics/tpindex.h"
#include "platform/platform.h"
#include "platform/tinycthread.h"

#include <librdkafka/rdkafka.h>
#include <cstddef>
#include <cstdint>

struct ic_config;

// Records encoded during a pass, produced once the pass lets the lock go.
struct pass_batch {
  struct item {
    size_t offset, len;
    const char *topic;  // the entry's own copy
    int32_t partition;
    int64_t window;
    bool empty;
  };
  uint8_t *bytes;
  size_t cap, used;
  item *items;
  size_t items_cap, count;
  size_t next;  // the first not yet handed over (a stop request ends a wait for room)
};

// Records the monitoring producer could not deliver (or take), by error,
// since the last line that reported them. Touched by the background thread
// only (and by the destroying thread once that has ended).
struct failed_records {
  static constexpr int KINDS = 4;
  struct kind {
    rd_kafka_resp_err_t err;
    int64_t count;
  } by_err[KINDS];
  int64_t other;     // of further kinds
  int64_t abandoned; // never sent: still queued when the client was destroyed
  int64_t since;     // all of them
  int64_t total;     // over the instance's life
  int64_t log_ts;    // when the last line was written, 0 before the first
};

struct qvic {
  thrd_t thread;
  cnd_t cond;  // signalled by the stop request, to end the thread's waits
  // Guards terminate, client_gone and the publishing pass with its calls
  // into the client; recording never takes it.
  mtx_t lock;
  // Guards changes of tpmap and tpidx and the ignored-message counters:
  // taken by the first message of a topic-partition, never for long.
  mtx_t map_lock;
  // Stop request; written under lock, also read without it by a pass that
  // waits for room in the monitoring queue.
  int32_t terminate;
  int64_t ignored_log_ts;
  int64_t ignored_cnt;
  struct tpmap tpmap;
  int32_t session_duration_ms;
  int32_t debug;
  // The librdkafka of the intercepted client. The functions every message
  // calls come last in it, and what else every message reads follows, so
  // that a message reads two or three cache lines of the instance.
  rdk_api api;
  // Set (atomically) once the instance has been torn down. librdkafka goes
  // on calling the message interceptors after on_destroy (for purged and
  // in-flight messages), so what remains of a destroyed instance is this
  // flag, its locks and its tables (a message that found the instance open
  // may still be recording), released with the client's configuration.
  int32_t closed;
  int32_t client_type;  // 1 producer (or any non-consumer), 0 consumer
  int32_t publish_ms;
  int32_t histogram;  // latency histograms in window records
  // Lookup of recording in front of tpmap; found without a lock, changed
  // under map_lock.
  struct tpindex tpidx;
  rd_kafka_t *rk;  // the intercepted client, not owned
  rd_kafka_t *mon_rk;
  rd_kafka_topic_t *mon_rkt;
  char *client_id;
  char *group_id;  // consumers only; may be absent
  char session_id[33];
  int64_t session_expiry_ts;
  char *cluster_id;  // allocated by librdkafka
  uint8_t *enc_buf;
  size_t enc_buf_size;

  qvic *next_closed;  // list of such remains, held by the ic_config

  // Owned by the background thread, released when it ends.
  struct pass_batch batch;
  struct failed_records failed;
  // Until when the pass waits for room in a full monitoring queue
  // (monotonic).
  int64_t room_deadline_ns;
  // When the unknown cluster id was last reported, 0 before the first line.
  int64_t clusterid_log_ts;
  // Runs the tables may still log before a pass folds them (see
  // timebucket.h), shared by all of them; past it a table finds its
  // windows' buckets as it records. Last, away from the fields every
  // message reads.
  int64_t log_room;

  // The client's end. librdkafka calls on_destroy while the client's own
  // threads still run (and acknowledge messages in flight); only once they
  // have all ended, when the client's configuration is destroyed, does the
  // final pass hand over the last counts.
  int32_t client_gone;     // on_destroy seen: nothing more is asked of rk
  int32_t client_threads;  // the client's librdkafka threads now running
  int64_t stop_deadline_ns;  // monotonic; the stop pass and its flush end by then
  int32_t pass_stopping;     // the pass running is the stop pass
  // The client names no bootstrap.servers (its host adds brokers by API):
  // the monitoring producer takes the client's brokers once it knows them.
  int32_t borrow_brokers;
  int32_t borrow_reported;  // the line saying why records cannot leave was written
};

// Builds and starts the instance for a client; none when it could not,
// after a level-0 line. The client then runs unmonitored.
qvic *qvic_new(rd_kafka_t *rk, ic_config *ic);
// Runs an instance logs at most between two passes: 56 MiB of them.
inline constexpr int64_t QVIC_LOG_RUNS = int64_t{1} << 20;
// How long the stop pass and the flush after it may take together.
inline constexpr int64_t QVIC_STOP_MS = 1000;
// Asks the background thread for its final pass; the pass and the flush
// that follows end within QVIC_STOP_MS of the first request. Any thread;
// takes lock.
void qvic_request_stop(qvic *qi);
// Stops the thread (after its final pass and flush), reports what the
// monitoring producer did not deliver, closes the instance and releases
// everything but the closed remains.
void qvic_destroy(qvic *qi);
// Releases the remains of a destroyed instance.
void qvic_release_closed(qvic *qi);
// At the destruction of the configuration an instance was made from (for
// the client's own configuration, after every thread of the client has
// ended): destroys the instance if its client has gone, and releases it.
void qvic_configuration_destroyed(qvic *qi);

void qvic_start_session(qvic *qi, int64_t now_ms);
int qvic_thread_main(void *arg);

// Writes one diagnostic line "QVIC: <client id>: <message>" to standard
// error. Level 0 always, level 1 only with debug on.
void qvic_log0(const qvic *qi, int level, const char *fmt, ...)
    IC_PRINTF(3, 4);

rd_kafka_resp_err_t on_destroy(rd_kafka_t *rk, void *ic_opaque);
rd_kafka_resp_err_t on_thread_start(rd_kafka_t *rk, rd_kafka_thread_type_t type,
                                    const char *name, void *ic_opaque);
rd_kafka_resp_err_t on_thread_exit(rd_kafka_t *rk, rd_kafka_thread_type_t type,
                                   const char *name, void *ic_opaque);

// Counts a monitoring record that failed with err and reports failures: a
// line at the first, naming the topic and the error, then at most one an
// hour with the counts since the last line.
// @locality background thread (or the destroying thread once it has ended)
void qvic_record_failed(qvic *qi, rd_kafka_resp_err_t err, int64_t now_ms);
// Writes the line for the failures not yet reported, if any.
void qvic_report_failed(qvic *qi, int64_t now_ms, const char *since);

// Test seam: when set, called instead of rd_kafka_produce for every record
// (lead byte included); answers as rd_kafka_produce does.
extern int (*qvic_produce_observer)(qvic *qi, const uint8_t *payload, size_t len);
// Test seam: when set, shown the monitoring configuration as the client
// left it, just before the plug-in adds its own delivery report callback
// and makes the monitoring producer from it.
extern void (*qvic_mon_conf_observer)(rd_kafka_conf_t *mon_conf);
