#include "interceptor/publish.h"

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/spinlock.h"
#include "proto/pb_glue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

int (*publish_produce_observer)(publisher *p, const uint8_t *payload, size_t len) = nullptr;

namespace {

// Hands one encoded record (lead byte included) to the monitoring producer,
// which copies it. False when a stop request ended the wait for room and the
// caller may keep the record for the stop pass (a pass that may_keep).
bool produce(publisher *p, const uint8_t *payload, size_t len, const char *topic, int32_t partition,
             int64_t window, bool empty, bool may_keep) {
  if (p->lines->debug)
    diag_log(p->lines, 1, "Producing %srecord (%zd bytes) to QV topic %s for %s [%d] window %lld",
             empty ? "empty " : "", static_cast<ssize_t>(len),
             p->rdk->rd_kafka_topic_name(p->mon_rkt),
             topic, partition, static_cast<long long>(window));
  // The stop pass past its deadline: a record handed over now would only be
  // dropped, unsent, with the producer.
  if (p->pass_stopping && ic_monotonic_ns() >= p->room_deadline_ns) {
    publish_record_failed(p, RD_KAFKA_RESP_ERR__TIMED_OUT, ic_wallclock_ms());
    return true;
  }
  auto produce_once = [&] {
    return publish_produce_observer
               ? publish_produce_observer(p, payload, len)
               : p->rdk->rd_kafka_produce(p->mon_rkt, RD_KAFKA_PARTITION_UA,
                                          RD_KAFKA_MSG_F_COPY, const_cast<uint8_t *>(payload),
                                          len, nullptr, 0, nullptr);
  };
  int r = produce_once();
  // A pass can hold more records than the producer's queue (a consumer
  // reading history has a window for nearly every message): while records
  // leave, wait for room until the pass's deadline; a queue that stays full
  // loses the rest. A flush sends what is queued without waiting for the
  // linger time, and serves the producer's delivery reports. A stop request
  // ends the wait at once: the stop pass, which waits only until the stop
  // deadline, takes the rest.
  while (r == -1 && !publish_produce_observer &&
         p->rdk->rd_kafka_last_error() == RD_KAFKA_RESP_ERR__QUEUE_FULL &&
         ic_monotonic_ns() < p->room_deadline_ns) {
    if (may_keep && !p->pass_stopping &&
        std::atomic_ref<int32_t>(p->terminate).load(std::memory_order_relaxed))
      return false;
    p->rdk->rd_kafka_flush(p->mon_rk, 10);
    r = produce_once();
  }
  if (r == -1) {
    rd_kafka_resp_err_t err = p->rdk->rd_kafka_last_error();
    diag_log(p->lines, 1, "QV produce() failed: %s", p->rdk->rd_kafka_err2str(err));
    publish_record_failed(p, err, ic_wallclock_ms());
  }
  return true;
}

// Keeps a copy of the encoded record for production once the pass lets the
// lock go; false when there is no memory for it.
bool batch_add(publisher *p, const tp *entry, const MonitoringMessage *msg, size_t len) {
  pass_batch &b = p->batch;
  if (b.used + len > b.cap) {
    size_t cap = b.cap ? b.cap : 4096;
    while (cap < b.used + len)
      cap *= 2;
    auto *bytes = static_cast<uint8_t *>(ic_malloc(cap));
    if (!bytes)
      return false;
    if (b.used)
      memcpy(bytes, b.bytes, b.used);
    ic_free(b.bytes);
    b.bytes = bytes;
    b.cap = cap;
  }
  if (b.count == b.items_cap) {
    size_t cap = b.items_cap ? b.items_cap * 2 : 64;
    auto *items = static_cast<pass_batch::item *>(ic_malloc(cap * sizeof(pass_batch::item)));
    if (!items)
      return false;
    if (b.count)
      memcpy(items, b.items, b.count * sizeof(pass_batch::item));
    ic_free(b.items);
    b.items = items;
    b.items_cap = cap;
  }
  memcpy(b.bytes + b.used, p->enc_buf, len);
  b.items[b.count++] = {b.used, len, entry->topic, entry->partition, msg->window, msg->count == 0};
  b.used += len;
  return true;
}

// Hands the kept records to the producer, in the order they were kept;
// those a stop request kept from leaving stay, ahead of the stop pass's.
void batch_produce(publisher *p) {
  pass_batch &b = p->batch;
  for (; b.next < b.count; b.next++) {
    const pass_batch::item &it = b.items[b.next];
    if (!produce(p, b.bytes + it.offset, it.len, it.topic, it.partition, it.window, it.empty,
                 true))
      return;
  }
  b.count = b.used = b.next = 0;
}

// Completes msg with the instance's identity and the partition's sequence
// and window ring and encodes it behind the lead byte; the pass hands it to
// the monitoring producer once it has let the lock go.
// @locality background thread, lock held
void send_record(publisher *p, tp *entry, MonitoringMessage *msg, int end, int64_t now) {
  msg->client_type = static_cast<uint32_t>(p->rec->client_type);
  string_encode_callback(&msg->client_id, p->lines->client_id);
  string_encode_callback(&msg->group_id, p->group_id);
  string_encode_callback(&msg->session_id, p->session_id);
  string_encode_callback(&msg->cluster_id, p->cluster_id);
  string_encode_callback(&msg->spare23, nullptr);

  timebuckets *tbs = &entry->buckets;
  msg->sequence = tbs->seq++;
  msg->timestamp = now;
  string_encode_callback(&msg->topic, entry->topic);
  msg->partition = entry->partition;
  msg->publish_interval_ms = p->rec->publish_ms;
  if (end)
    msg->session_end = true;

  // Least and greatest window start of the records sent for this partition
  // since its table was last emptied, before this one.
  int64_t wmin = -1, wmax = -1;
  int32_t slot = tbs->ring_idx;
  do {
    int64_t v = tbs->window_ring[slot];
    if (v != -1) {
      if (wmin == -1 || v < wmin)
        wmin = v;
      if (wmax == -1 || v > wmax)
        wmax = v;
    }
    slot = (slot + 1) % tbs->ring_size;
  } while (slot != tbs->ring_idx);
  msg->window_min = wmin;
  msg->window_max = wmax;
  tbs->window_ring[tbs->ring_idx] = msg->window;
  tbs->ring_idx = (tbs->ring_idx + 1) % tbs->ring_size;

  // Encode straight into the buffer when it has room, which is nearly
  // always; size the record and grow the buffer to 2n + 34 only when it has
  // not. Either way the bytes are those of one encoding of msg.
  size_t n = 0;
  bool encoded = false;
  if (p->enc_buf_size > 1) {
    pb_ostream_t os = pb_ostream_from_buffer(p->enc_buf + 1, p->enc_buf_size - 1);
    encoded = pb_encode(&os, monitoring_MonitoringMessage_fields, msg);
    n = os.bytes_written;
  }
  if (!encoded) {
    if (!pb_get_encoded_size(&n, monitoring_MonitoringMessage_fields, msg))
      return;
    if (p->enc_buf_size < n + 1) {
      ic_free(p->enc_buf);
      p->enc_buf_size = 2 * n + 34;
      p->enc_buf = static_cast<uint8_t *>(ic_malloc(p->enc_buf_size));
      if (!p->enc_buf) {
        diag_log(p->lines, 0, "Failed to allocate %zd bytes for protobuf: %s",
                 static_cast<ssize_t>(p->enc_buf_size), strerror(errno));
        p->enc_buf_size = 0;
        return;
      }
    }
    pb_ostream_t os = pb_ostream_from_buffer(p->enc_buf + 1, n);
    if (!pb_encode(&os, monitoring_MonitoringMessage_fields, msg))
      return;
  }
  p->enc_buf[0] = MONITORING_LEAD_BYTE;

  // Production waits for the end of the walk, when the lock is let go; only
  // without memory to keep the record is it produced at once, after the
  // records kept so far, so that each topic-partition's records reach the
  // topic in sequence order.
  if (!batch_add(p, entry, msg, n + 1)) {
    batch_produce(p);
    produce(p, p->enc_buf, n + 1, entry->topic, entry->partition, msg->window, msg->count == 0,
            false);
  }
}

// The client's cluster id, known once the client has its first metadata:
// asked without waiting, again every 50 ms for at most 3 s, a wait that the
// stop request and on_destroy end (the lock is let go meanwhile). The stop
// pass does not wait.
// @locality background thread, lock held
void ask_cluster_id(publisher *p, bool stopping, int64_t now) {
  char *id = p->rdk->rd_kafka_clusterid(p->rk, 0);
  for (int64_t until = ic_monotonic_ns() + 3000 * 1000000LL;
       !id && !stopping && ic_monotonic_ns() < until;) {
    cnd_timedwait_ms(&p->cond, &p->lock, 50);
    if (p->terminate || p->client_gone)
      break;
    id = p->rdk->rd_kafka_clusterid(p->rk, 0);
  }
  p->cluster_id = id;
  if (id)
    diag_log(p->lines, 1, "Acquired ClusterId %s", id);
  else if (diag_take(&p->clusterid_log, now, DIAG_HOUR_MS))  // a pass may run every millisecond
    diag_log(p->lines, 0,
             "Unable to acquire ClusterId from intercepted client (missing "
             "api.version.request=true?)");
}

// A client given its brokers by rd_kafka_brokers_add(): the monitoring
// producer, made from a configuration that names none, is given the brokers
// the client's metadata names. Asked of the client with the lock held, so
// that on_destroy waits for the answer (at most a second), once per pass
// until it is had.
// @locality background thread, lock held
void borrow_brokers(publisher *p) {
  const rd_kafka_metadata_t *md = nullptr;
  rd_kafka_resp_err_t err = p->rdk->rd_kafka_metadata(p->rk, 0, nullptr, &md, 1000);
  char list[1024] = "";
  size_t used = 0;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR && md) {
    for (int i = 0; i < md->broker_cnt && used < sizeof list; i++) {
      // An IPv6 address in brackets, as broker lists write it.
      const char *host = md->brokers[i].host;
      bool v6 = strchr(host, ':') != nullptr;
      int n = ic_snprintf(list + used, sizeof list - used, "%s%s%s%s:%d", used ? "," : "",
                          v6 ? "[" : "", host, v6 ? "]" : "", md->brokers[i].port);
      if (n < 0 || used + static_cast<size_t>(n) >= sizeof list)
        break;  // a broker cut off is left out; the others lead to it
      used += static_cast<size_t>(n);
    }
  }
  if (md)
    p->rdk->rd_kafka_metadata_destroy(md);
  if (used > 0 && p->rdk->rd_kafka_brokers_add(p->mon_rk, list) > 0) {
    p->borrow_brokers = 0;
    diag_log(p->lines, 0,
             "The client names no bootstrap.servers: monitoring records go to the brokers it "
             "reaches (%s)",
             list);
    return;
  }
  if (!p->borrow_reported) {
    p->borrow_reported = 1;
    diag_log(p->lines, 0,
             "No monitoring record can be delivered yet: the client names no "
             "bootstrap.servers and its brokers could not be read (%s); they are asked again "
             "at every pass, or set tessarine.telvane.bootstrap.servers",
             err ? p->rdk->rd_kafka_err2str(err) : "no broker known");
  }
}

}  // namespace

// @locality background thread, lock held (let go while waiting for the
// cluster id and while the records are handed over)
void publish_pass(publisher *p) {
  int64_t now = ic_wallclock_ms();
  // Only the pass that starts after the stop request ends the session: a
  // stop request that arrives while this pass waits for the cluster id is
  // served by the final pass that follows it, so each topic-partition's
  // session ends once.
  const bool stopping = p->terminate;

  // Brokers first: without them no cluster id comes either.
  if (p->borrow_brokers && !p->client_gone && !stopping)
    borrow_brokers(p);
  if (!p->cluster_id && !p->client_gone)
    ask_cluster_id(p, stopping, now);

  // Records wait for room in the monitoring producer's queue for at most
  // one interval; the stop pass, which the client's destruction waits for,
  // until the stop deadline.
  p->pass_stopping = stopping;
  p->room_deadline_ns =
      stopping ? p->stop_deadline_ns : ic_monotonic_ns() + p->rec->publish_ms * 1000000LL;

  int64_t expiry = p->session_expiry_ts;
  bool expired = now >= expiry;
  bool end = stopping || expired;

  // The entries made so far; one made meanwhile is in the next pass, as
  // if it had waited for this one.
  mtx_lock(&p->rec->map_lock);
  tp *entry = p->rec->tpmap.list.first;
  size_t entries = p->rec->tpmap.count;
  mtx_unlock(&p->rec->map_lock);

  // The stop pass ends by the stop deadline: a record not encoded by then
  // could not leave in time. It is lost, and its sequence number with it,
  // so that readers see the gap.
  size_t made = 0;
  bool late = false;
  auto in_time = [&] {
    if (stopping && !late && ++made % 64 == 0)
      late = ic_monotonic_ns() >= p->stop_deadline_ns;
    if (late) {
      entry->buckets.seq++;
      publish_record_failed(p, RD_KAFKA_RESP_ERR__TIMED_OUT, now);
    }
    return !late;
  };

  // The last entry's link may be changing: it is never read.
  for (size_t k = 0; k < entries; k++, entry = k < entries ? entry->list_link.next : nullptr) {
    timebuckets *tbs = &entry->buckets;
    tp_batch taken;
    tp_take(entry, &taken);
    if (timebucket *tb = tp_batch_next(&taken)) {
      for (timebucket *next; tb; tb = next) {
        next = tp_batch_next(&taken);
        if (!in_time())
          continue;
        MonitoringMessage msg;
        timebucket_record(tb, &msg);
        const histogram_counts hist = lathist_counts(&tb->hist);
        if (p->rec->histogram)
          histogram_encode_callback(&msg, &hist);
        send_record(p, entry, &msg, end && !next, now);
      }
      // The ring spans the records of one pass of windows (an empty
      // record's window stays in it for the next).
      timebuckets_reset_ring(tbs);
    } else if (in_time()) {
      MonitoringMessage empty;
      memset(&empty, 0, sizeof empty);
      empty.record_kind = 2;
      send_record(p, entry, &empty, end, now);
    }
    tp_batch_release(&taken);
    if (expired)
      tbs->seq = 0;
  }

  if (expired)
    publish_start_session(p, now);

  // The records are complete and copied; handing them to the monitoring
  // producer (a copy and a queue each) needs no lock, so recording goes on
  // meanwhile. Entries and their topic names live as long as the instance.
  if (p->batch.count) {
    mtx_unlock(&p->lock);
    batch_produce(p);
    mtx_lock(&p->lock);
  }
}

void publish_release_buffers(publisher *p) {
  ic_free(p->enc_buf);
  p->enc_buf = nullptr;
  p->enc_buf_size = 0;
  ic_free(p->batch.bytes);
  ic_free(p->batch.items);
  memset(&p->batch, 0, sizeof p->batch);
}

void publish_start_session(publisher *p, int64_t now_ms) {
  p->session_expiry_ts = now_ms + p->session_duration_ms;
  ic_uuid_str(p->session_id, sizeof p->session_id);
  diag_log(p->lines, 1, "Starting new session %s (expires in %lldms)", p->session_id,
           static_cast<long long>(p->session_duration_ms));
}

namespace {

// The failures counted so far are on the log: counting starts again.
void failed_reported(failed_records *f, int64_t now_ms) {
  memset(&f->by_err, 0, sizeof f->by_err);
  f->other = f->since = f->abandoned = 0;
  diag_mark(&f->log, now_ms);
}

// The monitoring producer's own delivery report: never the application's.
// @locality background thread polling the monitoring producer (or the
// destroying thread flushing it)
void delivery_report(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque) {
  auto *p = static_cast<publisher *>(opaque);
  if (m->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE) {
    // Purged at destruction, never sent: summed up in the line that the
    // destruction writes.
    p->failed.abandoned++;
    p->failed.since++;
    p->failed.total++;
  } else if (m->err) {
    publish_record_failed(p, m->err, ic_wallclock_ms());
  }
}

// A recorder whose tables' logs hold many windows asks for a pass. Without
// the lock, which recording never takes, so that a request made just
// before the thread begins to wait is missed: the next count asks again,
// and the thread looks for itself while windows wait.
// @locality a recording thread, under a table's lock
void pass_wanted(void *arg) {
  cnd_signal(&static_cast<publisher *>(arg)->cond);
}

int64_t windows_waiting(publisher *p) {
  return std::atomic_ref<int64_t>(p->rec->logs.waiting).load(std::memory_order_relaxed);
}

// How often the thread looks at the windows waiting, while there are any.
constexpr int PUBLISH_LOOK_MS = 100;

// @locality the instance's background thread
int thread_main(void *arg) {
  auto *p = static_cast<publisher *>(arg);
  diag_log(p->lines, 1, "Background thread with interval %d, QV topic %s", p->rec->publish_ms,
           p->rdk->rd_kafka_topic_name(p->mon_rkt));
  const int64_t interval_ns = p->rec->publish_ms * 1000000LL;
  mtx_lock(&p->lock);
  int64_t pass_at = ic_monotonic_ns() + interval_ns;
  while (!p->terminate) {
    // A pass once the interval has passed since the last one ended, and at
    // once when windows pile up (a consumer reading history has one for
    // nearly every message), so that the pass after the stop request
    // inherits few. Any other wake-up waits for the rest of the interval.
    const int64_t waiting = windows_waiting(p);
    const int64_t left_ms = (pass_at - ic_monotonic_ns() + 999999) / 1000000;
    if (left_ms > 0 && !(p->rec->logs.pass_from > 0 && waiting >= p->rec->logs.pass_from)) {
      cnd_timedwait_ms(&p->cond, &p->lock,
                       static_cast<int>(waiting > 0 ? std::min<int64_t>(left_ms, PUBLISH_LOOK_MS)
                                                    : left_ms));
      continue;
    }
    publish_pass(p);
    // The monitoring producer's delivery reports, served without the lock
    // (they touch only this thread's failure counts).
    mtx_unlock(&p->lock);
    p->rdk->rd_kafka_poll(p->mon_rk, 0);
    mtx_lock(&p->lock);
    pass_at = ic_monotonic_ns() + interval_ns;
  }
  publish_pass(p);
  const int64_t deadline = p->stop_deadline_ns;
  mtx_unlock(&p->lock);
  // The final pass's records leave while the client finishes its own
  // teardown; the destruction waits for this thread, so at most until the
  // stop deadline.
  diag_log(p->lines, 1, "Destroying interceptor: flushing %d message(s)",
           p->rdk->rd_kafka_outq_len(p->mon_rk));
  if (int64_t left_ms = (deadline - ic_monotonic_ns()) / 1000000; left_ms > 0)
    p->rdk->rd_kafka_flush(p->mon_rk, static_cast<int>(left_ms));
  publish_release_buffers(p);
  diag_log(p->lines, 1, "Background thread terminating");
  return 0;
}

}  // namespace

void publish_record_failed(publisher *p, rd_kafka_resp_err_t err, int64_t now_ms) {
  failed_records &f = p->failed;
  f.since++;
  f.total++;
  int k = 0;
  while (k < failed_records::KINDS && f.by_err[k].count && f.by_err[k].err != err)
    k++;
  if (k < failed_records::KINDS) {
    f.by_err[k].err = err;
    f.by_err[k].count++;
  } else {
    f.other++;
  }
  if (!f.log.written) {
    diag_log(p->lines, 0,
             "Monitoring record not delivered to topic \"%s\": %s (further failures are "
             "reported at most once an hour)",
             p->rdk->rd_kafka_topic_name(p->mon_rkt), p->rdk->rd_kafka_err2str(err));
    failed_reported(&f, now_ms);
  } else if (diag_due(&f.log, now_ms, DIAG_HOUR_MS)) {
    publish_report_failed(p, now_ms, "in the last hour");
  }
}

void publish_report_failed(publisher *p, int64_t now_ms, const char *since) {
  failed_records &f = p->failed;
  if (f.since == 0)
    return;
  char kinds[400] = "";
  size_t used = 0;
  for (const auto &k : f.by_err) {
    if (!k.count || used >= sizeof kinds)
      continue;
    int n = ic_snprintf(kinds + used, sizeof kinds - used, "%s%s (%lld)", used ? ", " : "",
                        p->rdk->rd_kafka_err2str(k.err), static_cast<long long>(k.count));
    used += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (f.other && used < sizeof kinds) {
    int n = ic_snprintf(kinds + used, sizeof kinds - used, "%sother errors (%lld)",
                        used ? ", " : "", static_cast<long long>(f.other));
    used += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (f.abandoned && used < sizeof kinds)
    ic_snprintf(kinds + used, sizeof kinds - used, "%sstill queued (%lld)", used ? ", " : "",
                static_cast<long long>(f.abandoned));
  diag_log(p->lines, 0, "%lld monitoring record(s) not delivered to topic \"%s\" %s: %s",
           static_cast<long long>(f.since), p->rdk->rd_kafka_topic_name(p->mon_rkt), since,
           kinds);
  failed_reported(&f, now_ms);
}

bool publish_init(publisher *p, const rdk_api *rdk, rd_kafka_t *rk, recorder *rec,
                  const diag *lines, int32_t session_duration_ms) {
  p->rdk = rdk;
  p->rk = rk;
  p->rec = rec;
  p->lines = lines;
  p->session_duration_ms = session_duration_ms;
  if (mtx_init(&p->lock, mtx_plain) != thrd_success)
    return false;
  if (cnd_init(&p->cond) != thrd_success) {
    mtx_destroy(&p->lock);
    return false;
  }
  return true;
}

void publish_release(publisher *p) {
  ic_free(p->group_id);
  p->group_id = nullptr;
  cnd_destroy(&p->cond);
  mtx_destroy(&p->lock);
}

void publish_take_delivery_reports(publisher *p, rd_kafka_conf_t *mon_conf) {
  p->rdk->rd_kafka_conf_set_dr_msg_cb(mon_conf, delivery_report);
  p->rdk->rd_kafka_conf_set_opaque(mon_conf, p);
  char buf[32];
  size_t n = sizeof buf;
  int64_t queue_max = 0;
  if (p->rdk->rd_kafka_conf_get(mon_conf, "queue.buffering.max.messages", buf, &n) ==
          RD_KAFKA_CONF_OK &&
      n <= sizeof buf)
    queue_max = strtoll(buf, nullptr, 10);
  // Set before the client's threads record anything. A size not read is
  // librdkafka's default, 100,000.
  timebucket_logs &logs = p->rec->logs;
  logs.pass_from = queue_max > 0 ? std::clamp<int64_t>(queue_max / 4, 1, PUBLISH_EARLY_MOST)
                                 : PUBLISH_EARLY_MOST;
  logs.pass_wanted = pass_wanted;
  logs.arg = p;
}

bool publish_start(publisher *p) {
  return ic_os_thread_start(&p->thread, thread_main, p) == thrd_success;
}

void publish_request_stop(publisher *p) {
  mtx_lock(&p->lock);
  if (!p->terminate) {
    p->stop_deadline_ns = ic_monotonic_ns() + PUBLISH_STOP_MS * 1000000;
    std::atomic_ref<int32_t>(p->terminate).store(1, std::memory_order_relaxed);
  }
  cnd_signal(&p->cond);
  mtx_unlock(&p->lock);
}

void publish_client_gone(publisher *p) {
  mtx_lock(&p->lock);
  std::atomic_ref<int32_t>(p->client_gone).store(1, std::memory_order_seq_cst);
  mtx_unlock(&p->lock);
}

// @locality the client's last thread, or the one in on_destroy when none
// runs (qvic_destroy); never the background thread
void publish_stop(publisher *p) {
  publish_request_stop(p);
  thrd_join(p->thread, nullptr);

  // The thread flushed until the stop deadline. Records still in the queue
  // were never sent and are lost; those in flight may yet arrive (the
  // broker has them, or will), so they are not counted as lost.
  const rdk_api &api = *p->rdk;
  diag_log(p->lines, 1, "Destroying interceptor with %d undelivered message(s)",
           api.rd_kafka_outq_len(p->mon_rk));
  api.rd_kafka_purge(p->mon_rk, RD_KAFKA_PURGE_F_QUEUE);
  api.rd_kafka_poll(p->mon_rk, 0);
  const int in_flight = api.rd_kafka_outq_len(p->mon_rk);
  publish_report_failed(p, ic_wallclock_ms(), "by the time the client was destroyed");
  if (in_flight > 0)
    diag_log(p->lines, 0,
             "%d monitoring record(s) sent to topic \"%s\" were not yet confirmed when the "
             "client was destroyed (they may have arrived)",
             in_flight, api.rd_kafka_topic_name(p->mon_rkt));

  if (p->cluster_id)
    api.rd_kafka_mem_free(nullptr, p->cluster_id);
  p->cluster_id = nullptr;
  api.rd_kafka_topic_destroy(p->mon_rkt);
  api.rd_kafka_destroy(p->mon_rk);
  p->mon_rkt = nullptr;
  p->mon_rk = nullptr;
}
