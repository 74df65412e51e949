// The publisher: an instance's background thread, its publishing pass
// every publish interval, the batch of records a pass encodes, and the
// private monitoring producer that sends them, with its delivery reports.
// The pass holds the publisher's lock except while it waits for the
// cluster id and while it hands the encoded records to the producer.
#pragma once

#include "interceptor/rdkapi.h"
#include "metrics/recording.h"
#include "platform/diag.h"
#include "platform/tinycthread.h"

#include <librdkafka/rdkafka.h>
#include <cstddef>
#include <cstdint>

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
  diag_limiter log;  // the lines that reported them
};

struct publisher {
  thrd_t thread;
  cnd_t cond;  // signalled by the stop request, to end the thread's waits
  // Guards terminate, client_gone and the publishing pass with its calls
  // into the client; recording never takes it.
  mtx_t lock;
  // Stop request; written under lock, also read without it by a pass that
  // waits for room in the monitoring queue.
  int32_t terminate;
  // on_destroy seen: nothing more is asked of rk. Written under lock.
  int32_t client_gone;
  int64_t stop_deadline_ns;  // monotonic; the stop pass and its flush end by then
  int32_t pass_stopping;     // the pass running is the stop pass

  // What the publisher is given by its instance.
  const rdk_api *rdk;  // the intercepted client's librdkafka
  rd_kafka_t *rk;      // the intercepted client, not owned
  recorder *rec;       // whose tables a pass takes
  const diag *lines;   // its lines; their client id is the records' too

  rd_kafka_t *mon_rk;
  rd_kafka_topic_t *mon_rkt;
  char *group_id;  // consumers only; may be absent
  int32_t session_duration_ms;
  char session_id[33];
  int64_t session_expiry_ts;
  char *cluster_id;  // allocated by librdkafka
  diag_limiter clusterid_log;  // the line saying it is not known
  // The client names no bootstrap.servers (its host adds brokers by API):
  // the monitoring producer takes the client's brokers once it knows them.
  int32_t borrow_brokers;
  int32_t borrow_reported;  // the line saying why records cannot leave was written

  // Owned by the background thread, released when it ends.
  uint8_t *enc_buf;
  size_t enc_buf_size;
  pass_batch batch;
  failed_records failed;
  // Until when the pass waits for room in a full monitoring queue
  // (monotonic).
  int64_t room_deadline_ns;
};

// Sets what a publisher is given and makes its lock and condition; false
// (with nothing made) when either could not be made.
[[nodiscard]] bool publish_init(publisher *p, const rdk_api *rdk, rd_kafka_t *rk, recorder *rec,
                                const diag *lines, int32_t session_duration_ms);
// Releases the lock, the condition and the group id.
void publish_release(publisher *p);
// Gives the monitoring producer's configuration the publisher's delivery
// report callback, before the producer is made from it, and has the
// recorder ask for a pass once many windows wait (PUBLISH_EARLY_MOST).
void publish_take_delivery_reports(publisher *p, rd_kafka_conf_t *mon_conf);

// Windows waiting on the tables' logs from which a pass starts at once: a
// quarter of what the monitoring producer's queue holds, so that the pass
// at the stop finds room for what it inherits, and at most this many, so
// that it can send them within its second.
inline constexpr int64_t PUBLISH_EARLY_MOST = 25000;
// Starts the background thread on a publisher with its monitoring
// producer and topic.
[[nodiscard]] bool publish_start(publisher *p);

// How long the stop pass and the flush after it may take together.
inline constexpr int64_t PUBLISH_STOP_MS = 1000;
// Asks the background thread for its final pass; the pass and the flush
// that follows end within PUBLISH_STOP_MS of the first request. Any
// thread; takes lock.
void publish_request_stop(publisher *p);
// Under lock: on_destroy has been seen, so a pass asks nothing more of the
// client.
void publish_client_gone(publisher *p);
// Stops the thread (after its final pass and flush), reports what the
// monitoring producer did not deliver and destroys it.
void publish_stop(publisher *p);

// Starts a new session: a fresh id, ending one session duration from now.
void publish_start_session(publisher *p, int64_t now_ms);

// One publishing pass: every window of every topic-partition, an empty
// record for each topic-partition without windows, session end and
// rollover.
// @locality background thread, lock held (let go while waiting for the
// cluster id and while the records are handed over)
void publish_pass(publisher *p);
// Releases the buffers of the pass batch and the encoding.
void publish_release_buffers(publisher *p);

// Counts a monitoring record that failed with err and reports failures: a
// line at the first, naming the topic and the error, then at most one an
// hour with the counts since the last line.
// @locality background thread (or the destroying thread once it has ended)
void publish_record_failed(publisher *p, rd_kafka_resp_err_t err, int64_t now_ms);
// Writes the line for the failures not yet reported, if any.
void publish_report_failed(publisher *p, int64_t now_ms, const char *since);

// Test seam: when set, called instead of rd_kafka_produce for every record
// (lead byte included); answers as rd_kafka_produce does.
extern int (*publish_produce_observer)(publisher *p, const uint8_t *payload, size_t len);
