#include "interceptor/publish.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>

namespace {

int produce(qvic *qi, size_t len) {
  if (qvic_produce_observer)
    return qvic_produce_observer(qi, qi->enc_buf, len);
  return rd_kafka_produce(qi->mon_rkt, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, qi->enc_buf,
                          len, nullptr, 0, nullptr);
}

}  // namespace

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

  size_t n = 0;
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
  qi->enc_buf[0] = MONITORING_LEAD_BYTE;
  pb_ostream_t os = pb_ostream_from_buffer(qi->enc_buf + 1, n);
  if (!pb_encode(&os, monitoring_MonitoringMessage_fields, msg))
    return;

  if (qi->debug)
    qvic_log0(qi, 1, "Producing %srecord (%zd bytes) to QV topic %s for %s [%d] window %lld",
              msg->count == 0 ? "empty " : "", static_cast<ssize_t>(n + 1),
              rd_kafka_topic_name(qi->mon_rkt), entry->topic, entry->partition,
              static_cast<long long>(msg->window));
  if (produce(qi, n + 1) == -1)
    qvic_log0(qi, 1, "QV produce() failed: %s", rd_kafka_err2str(rd_kafka_last_error()));
}

// @locality background thread, lock held (released only while asking for
// the cluster id)
void qvic_send_metrics(qvic *qi) {
  int64_t now = ic_wallclock_ms();

  if (!qi->cluster_id) {
    // Asking can take seconds while the cluster is unreachable; the
    // client's threads must not wait for it, so the lock is let go. The stop
    // pass does not wait at all: the client is being destroyed.
    int timeout = qi->terminate ? 0 : 3000;
    mtx_unlock(&qi->lock);
    char *id = rd_kafka_clusterid(qi->rk, timeout);
    mtx_lock(&qi->lock);
    qi->cluster_id = id;
    if (id)
      qvic_log0(qi, 1, "Acquired ClusterId %s", id);
    else
      qvic_log0(qi, 0,
                "Unable to acquire ClusterId from intercepted client (missing "
                "api.version.request=true?)");
  }

  int64_t expiry = qi->session_expiry_ts;
  bool expired = now >= expiry;
  bool end = qi->terminate || expired;

  for (tp *entry = qi->tpmap.list.first; entry; entry = entry->list_link.next) {
    timebuckets *tbs = &entry->buckets;
    if (!tailq_empty(&tbs->list)) {
      timebucket *next;
      for (timebucket *tb = tbs->list.first; tb; tb = next) {
        next = tb->list_link.next;
        qvic_send_record(qi, entry, &tb->msg, end && !next, now);
        timebucket_destroy(tb);
      }
      timebuckets_clear(tbs, false);
    } else {
      MonitoringMessage empty;
      memset(&empty, 0, sizeof empty);
      empty.record_kind = 2;
      qvic_send_record(qi, entry, &empty, end, now);
    }
    if (expired)
      tbs->seq = 0;
  }

  if (expired)
    qvic_start_session(qi, now);
}
