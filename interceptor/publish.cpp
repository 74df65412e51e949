#include "interceptor/publish.h"

#include "platform/platform.h"
#include "platform/spinlock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/types.h>

namespace {

// Hands one encoded record (lead byte included) to the monitoring producer,
// which copies it. False when a stop request ended the wait for room and the
// caller may keep the record for the stop pass (a pass that may_keep).
bool produce(qvic *qi, const uint8_t *payload, size_t len, const char *topic, int32_t partition,
             int64_t window, bool empty, bool may_keep) {
  if (qi->debug)
    qvic_log0(qi, 1, "Producing %srecord (%zd bytes) to QV topic %s for %s [%d] window %lld",
              empty ? "empty " : "", static_cast<ssize_t>(len),
              qi->api.rd_kafka_topic_name(qi->mon_rkt),
              topic, partition, static_cast<long long>(window));
  auto produce_once = [&] {
    return qvic_produce_observer
               ? qvic_produce_observer(qi, payload, len)
               : qi->api.rd_kafka_produce(qi->mon_rkt, RD_KAFKA_PARTITION_UA,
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
  while (r == -1 && !qvic_produce_observer &&
         qi->api.rd_kafka_last_error() == RD_KAFKA_RESP_ERR__QUEUE_FULL &&
         ic_monotonic_ns() < qi->room_deadline_ns) {
    if (may_keep && !qi->pass_stopping &&
        std::atomic_ref<int32_t>(qi->terminate).load(std::memory_order_relaxed))
      return false;
    qi->api.rd_kafka_flush(qi->mon_rk, 10);
    r = produce_once();
  }
  if (r == -1) {
    rd_kafka_resp_err_t err = qi->api.rd_kafka_last_error();
    qvic_log0(qi, 1, "QV produce() failed: %s", qi->api.rd_kafka_err2str(err));
    qvic_record_failed(qi, err, ic_wallclock_ms());
  }
  return true;
}

// Keeps a copy of the encoded record for production once the pass lets the
// lock go; false when there is no memory for it.
bool batch_add(qvic *qi, const tp *entry, const MonitoringMessage *msg, size_t len) {
  pass_batch &b = qi->batch;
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
  memcpy(b.bytes + b.used, qi->enc_buf, len);
  b.items[b.count++] = {b.used, len, entry->topic, entry->partition, msg->window, msg->count == 0};
  b.used += len;
  return true;
}

// Hands the kept records to the producer, in the order they were kept;
// those a stop request kept from leaving stay, ahead of the stop pass's.
void batch_produce(qvic *qi) {
  pass_batch &b = qi->batch;
  for (; b.next < b.count; b.next++) {
    const pass_batch::item &it = b.items[b.next];
    if (!produce(qi, b.bytes + it.offset, it.len, it.topic, it.partition, it.window, it.empty,
                 true))
      return;
  }
  b.count = b.used = b.next = 0;
}

}  // namespace

void qvic_batch_release(qvic *qi) {
  ic_free(qi->batch.bytes);
  ic_free(qi->batch.items);
  memset(&qi->batch, 0, sizeof qi->batch);
}

// @locality background thread, lock held
void qvic_send_record(qvic *qi, tp *entry, MonitoringMessage *msg, int end, int64_t now) {
  msg->client_type = static_cast<uint32_t>(qi->client_type);
  string_encode_callback(&msg->client_id, qi->client_id);
  string_encode_callback(&msg->group_id, qi->group_id);
  string_encode_callback(&msg->session_id, qi->session_id);
  string_encode_callback(&msg->cluster_id, qi->cluster_id);
  string_encode_callback(&msg->spare23, nullptr);

  timebuckets *tbs = &entry->buckets;
  msg->sequence = tbs->seq++;
  msg->timestamp = now;
  string_encode_callback(&msg->topic, entry->topic);
  msg->partition = entry->partition;
  msg->publish_interval_ms = qi->publish_ms;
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
  if (qi->enc_buf_size > 1) {
    pb_ostream_t os = pb_ostream_from_buffer(qi->enc_buf + 1, qi->enc_buf_size - 1);
    encoded = pb_encode(&os, monitoring_MonitoringMessage_fields, msg);
    n = os.bytes_written;
  }
  if (!encoded) {
    if (!pb_get_encoded_size(&n, monitoring_MonitoringMessage_fields, msg))
      return;
    if (qi->enc_buf_size < n + 1) {
      ic_free(qi->enc_buf);
      qi->enc_buf_size = 2 * n + 34;
      qi->enc_buf = static_cast<uint8_t *>(ic_malloc(qi->enc_buf_size));
      if (!qi->enc_buf) {
        qvic_log0(qi, 0, "Failed to allocate %zd bytes for protobuf: %s",
                  static_cast<ssize_t>(qi->enc_buf_size), strerror(errno));
        qi->enc_buf_size = 0;
        return;
      }
    }
    pb_ostream_t os = pb_ostream_from_buffer(qi->enc_buf + 1, n);
    if (!pb_encode(&os, monitoring_MonitoringMessage_fields, msg))
      return;
  }
  qi->enc_buf[0] = MONITORING_LEAD_BYTE;

  // Production waits for the end of the walk, when the lock is let go; only
  // without memory to keep the record is it produced at once, after the
  // records kept so far, so that each topic-partition's records reach the
  // topic in sequence order.
  if (!batch_add(qi, entry, msg, n + 1)) {
    batch_produce(qi);
    produce(qi, qi->enc_buf, n + 1, entry->topic, entry->partition, msg->window, msg->count == 0,
            false);
  }
}

namespace {

// The client's cluster id, known once the client has its first metadata:
// asked without waiting, again every 50 ms for at most 3 s, a wait that the
// stop request and on_destroy end (the lock is let go meanwhile). The stop
// pass does not wait.
// @locality background thread, lock held
void ask_cluster_id(qvic *qi, bool stopping, int64_t now) {
  char *id = qi->api.rd_kafka_clusterid(qi->rk, 0);
  for (int64_t until = ic_monotonic_ns() + 3000 * 1000000LL;
       !id && !stopping && ic_monotonic_ns() < until;) {
    cnd_timedwait_ms(&qi->cond, &qi->lock, 50);
    if (qi->terminate || qi->client_gone)
      break;
    id = qi->api.rd_kafka_clusterid(qi->rk, 0);
  }
  qi->cluster_id = id;
  if (id)
    qvic_log0(qi, 1, "Acquired ClusterId %s", id);
  else if (qi->clusterid_log_ts == 0 || now - qi->clusterid_log_ts >= 3600000) {
    // Once, then hourly: a pass may run every millisecond.
    qvic_log0(qi, 0,
              "Unable to acquire ClusterId from intercepted client (missing "
              "api.version.request=true?)");
    qi->clusterid_log_ts = now;
  }
}

// A client given its brokers by rd_kafka_brokers_add(): the monitoring
// producer, made from a configuration that names none, is given the brokers
// the client's metadata names. Asked of the client with the lock held, so
// that on_destroy waits for the answer (at most a second), once per pass
// until it is had.
// @locality background thread, lock held
void borrow_brokers(qvic *qi) {
  const rd_kafka_metadata_t *md = nullptr;
  rd_kafka_resp_err_t err = qi->api.rd_kafka_metadata(qi->rk, 0, nullptr, &md, 1000);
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
    qi->api.rd_kafka_metadata_destroy(md);
  if (used > 0 && qi->api.rd_kafka_brokers_add(qi->mon_rk, list) > 0) {
    qi->borrow_brokers = 0;
    qvic_log0(qi, 0,
              "The client names no bootstrap.servers: monitoring records go to the brokers it "
              "reaches (%s)",
              list);
    return;
  }
  if (!qi->borrow_reported) {
    qi->borrow_reported = 1;
    qvic_log0(qi, 0,
              "No monitoring record can be delivered yet: the client names no "
              "bootstrap.servers and its brokers could not be read (%s); they are asked again "
              "at every pass, or set tessarine.telvane.bootstrap.servers",
              err ? qi->api.rd_kafka_err2str(err) : "no broker known");
  }
}

}  // namespace

// @locality background thread, lock held (let go while waiting for the
// cluster id and while the records are handed over)
void qvic_send_metrics(qvic *qi) {
  int64_t now = ic_wallclock_ms();
  // Only the pass that starts after the stop request ends the session: a
  // stop request that arrives while this pass waits for the cluster id is
  // served by the final pass that follows it, so each topic-partition's
  // session ends once.
  const bool stopping = qi->terminate;

  // Brokers first: without them no cluster id comes either.
  if (qi->borrow_brokers && !qi->client_gone && !stopping)
    borrow_brokers(qi);
  if (!qi->cluster_id && !qi->client_gone)
    ask_cluster_id(qi, stopping, now);

  // Records wait for room in the monitoring producer's queue for at most
  // one interval; the stop pass, which the client's destruction waits for,
  // until the stop deadline.
  qi->pass_stopping = stopping;
  qi->room_deadline_ns =
      stopping ? qi->stop_deadline_ns : ic_monotonic_ns() + qi->publish_ms * 1000000LL;

  int64_t expiry = qi->session_expiry_ts;
  bool expired = now >= expiry;
  bool end = stopping || expired;

  // The entries made so far; one made meanwhile is in the next pass, as
  // if it had waited for this one.
  mtx_lock(&qi->map_lock);
  tp *entry = qi->tpmap.list.first;
  size_t entries = qi->tpmap.count;
  mtx_unlock(&qi->map_lock);

  // The last entry's link may be changing: it is never read.
  for (size_t k = 0; k < entries; k++, entry = k < entries ? entry->list_link.next : nullptr) {
    timebuckets *tbs = &entry->buckets;
    // The hand-over: the windows recorded so far leave the entry's tables,
    // all at one point (every one of their locks held), and recording goes
    // on into empty tables meanwhile.
    timebucket_batch taken[TP_TABLES];
    tp_table *held[TP_TABLES - 1];
    int nheld = 0;
    ic_spin_lock(&entry->lock);
    // Further tables are made under the entry's lock: these are all.
    if (tp_table **tables = entry->tables)
      for (int i = 0; i < TP_TABLES - 1; i++)
        if (tables[i]) {
          held[nheld++] = tables[i];
          ic_spin_lock(&tables[i]->lock);
        }
    tp_settle(&entry->acc, entry->last, tbs);
    timebuckets_take(tbs, &taken[0]);
    entry->last = nullptr;
    entry->contended = 0;
    for (int i = 0; i < nheld; i++) {
      tp_settle(&held[i]->acc, held[i]->last, &held[i]->buckets);
      timebuckets_take(&held[i]->buckets, &taken[i + 1]);
      held[i]->last = nullptr;
    }
    for (int i = nheld - 1; i >= 0; i--)
      ic_spin_unlock(&held[i]->lock);
    ic_spin_unlock(&entry->lock);
    // The runs the tables logged go into their windows here, off the
    // recording threads.
    for (int i = 0; i <= nheld; i++)
      timebucket_batch_fold(&taken[i]);
    if (nheld)
      timebucket_batches_join(taken, nheld + 1);

    if (!tailq_empty(&taken[0].list)) {
      timebucket *next;
      for (timebucket *tb = taken[0].list.first; tb; tb = next) {
        next = tb->list_link.next;
        MonitoringMessage msg;
        timebucket_record(tb, &msg);
        if (qi->histogram)
          histogram_encode_callback(&msg, &tb->hist);
        qvic_send_record(qi, entry, &msg, end && !next, now);
        timebucket_destroy(tb);
      }
      // The ring spans the records of one pass of windows (an empty
      // record's window stays in it for the next).
      timebuckets_reset_ring(tbs);
    } else {
      MonitoringMessage empty;
      memset(&empty, 0, sizeof empty);
      empty.record_kind = 2;
      qvic_send_record(qi, entry, &empty, end, now);
    }
    timebucket_batch_release(&taken[0], false);
    if (expired)
      tbs->seq = 0;
  }

  if (expired)
    qvic_start_session(qi, now);

  // The records are complete and copied; handing them to the monitoring
  // producer (a copy and a queue each) needs no lock, so recording goes on
  // meanwhile. Entries and their topic names live as long as the instance.
  if (qi->batch.count) {
    mtx_unlock(&qi->lock);
    batch_produce(qi);
    mtx_lock(&qi->lock);
  }
}
