#include "interceptor/qvic.h"

#include "interceptor/ic_config.h"
#include "interceptor/publish.h"
#include "metrics/recording.h"
#include "platform/os.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

int (*qvic_produce_observer)(qvic *qi, const uint8_t *payload, size_t len) = nullptr;
void (*qvic_mon_conf_observer)(rd_kafka_conf_t *mon_conf) = nullptr;

void qvic_log0(const qvic *qi, int level, const char *fmt, ...) {
  if (level != 0 && (!qi || !qi->debug))
    return;
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  ic_vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // One write per line, so lines of several threads never interleave.
  char line[1100];
  int n = ic_snprintf(line, sizeof line, "QVIC: %s: %s\n", qi && qi->client_id ? qi->client_id : "",
                      msg);
  if (n < 0)
    return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (len > 0 && line[len - 1] != '\n')
    line[len - 1] = '\n';
  fwrite(line, 1, len, stderr);
}

void qvic_start_session(qvic *qi, int64_t now_ms) {
  qi->session_expiry_ts = now_ms + qi->session_duration_ms;
  ic_uuid_str(qi->session_id, sizeof qi->session_id);
  qvic_log0(qi, 1, "Starting new session %s (expires in %lldms)", qi->session_id,
            static_cast<long long>(qi->session_duration_ms));
}

namespace {

// Releases what a creation got before it failed. The monitoring producer
// and its topic are released by the caller, who knows which exist.
void qvic_release_partial(qvic *qi, bool sync_made) {
  ic_free(qi->group_id);
  ic_free(qi->client_id);
  if (sync_made) {
    cnd_destroy(&qi->cond);
    mtx_destroy(&qi->lock);
    mtx_destroy(&qi->map_lock);
  }
  ic_free(qi);
}

// The monitoring producer must not reach into the application: its
// configuration was made without the application's callbacks and opaque
// (IC_MON_CONF_FILTER), but the default topic configuration it carries
// still has the topic-level ones, and those above are cleared again here
// in case a callback reached it another way.
void detach_application_callbacks(const rdk_api &api, rd_kafka_conf_t *conf) {
  api.rd_kafka_conf_set_dr_msg_cb(conf, nullptr);
  api.rd_kafka_conf_set_dr_cb(conf, nullptr);
  api.rd_kafka_conf_set_stats_cb(conf, nullptr);
  api.rd_kafka_conf_set_error_cb(conf, nullptr);
  api.rd_kafka_conf_set_throttle_cb(conf, nullptr);
  api.rd_kafka_conf_set_background_event_cb(conf, nullptr);
  api.rd_kafka_conf_set_events(conf, 0);
  api.rd_kafka_conf_set_opaque(conf, nullptr);
  // Without a partitioner callback librdkafka uses the one the
  // "partitioner" property names.
  if (rd_kafka_topic_conf_t *tconf = api.rd_kafka_conf_get_default_topic_conf(conf)) {
    api.rd_kafka_topic_conf_set_partitioner_cb(tconf, nullptr);
    api.rd_kafka_topic_conf_set_msg_order_cmp(tconf, nullptr);
    api.rd_kafka_topic_conf_set_opaque(tconf, nullptr);
  }
}

// The records' ids are protobuf strings: well-formed UTF-8, and at most as
// long as the configuration record keeps ids.
constexpr size_t IC_ID_MAX = 511;

// A property of conf, whole, as a heap string in *out (none when librdkafka
// has no such property); false when there was no memory for it.
[[nodiscard]] bool conf_get_dup(const rdk_api &api, rd_kafka_conf_t *conf, const char *name,
                                char **out) {
  *out = nullptr;
  size_t size = 0;
  if (api.rd_kafka_conf_get(conf, name, nullptr, &size) != RD_KAFKA_CONF_OK || size == 0)
    return true;
  auto *buf = static_cast<char *>(ic_malloc(size));
  if (!buf)
    return false;
  size_t n = size;
  if (api.rd_kafka_conf_get(conf, name, buf, &n) == RD_KAFKA_CONF_OK && n <= size) {
    buf[size - 1] = '\0';
    *out = buf;
  } else {
    ic_free(buf);
  }
  return true;
}

bool conf_is(const rdk_api &api, rd_kafka_conf_t *conf, const char *name, const char *value) {
  char buf[64];
  size_t n = sizeof buf;
  // A value longer than the buffer is not copied at all, and is none of ours.
  return api.rd_kafka_conf_get(conf, name, buf, &n) == RD_KAFKA_CONF_OK && n <= sizeof buf &&
         ic_ascii_iequals(buf, value);
}

// With SASL/OAUTHBEARER the client gets its tokens from the application (a
// refresh callback, or tokens set by hand), which the monitoring producer
// cannot use: it authenticates only by the ways librdkafka has of its own.
void warn_oauthbearer_without_token_source(const qvic *qi, rd_kafka_conf_t *mon_conf) {
  const rdk_api &api = qi->api;
  if (!conf_is(api, mon_conf, "sasl.mechanisms", "OAUTHBEARER") ||
      !(conf_is(api, mon_conf, "security.protocol", "sasl_plaintext") ||
        conf_is(api, mon_conf, "security.protocol", "sasl_ssl")) ||
      conf_is(api, mon_conf, "sasl.oauthbearer.method", "oidc") ||
      conf_is(api, mon_conf, "enable.sasl.oauthbearer.unsecure.jwt", "true"))
    return;
  qvic_log0(qi, 0,
            "The monitoring producer cannot use the application's OAUTHBEARER tokens: set "
            "tessarine.telvane.sasl.oauthbearer.method=oidc with its "
            "tessarine.telvane.sasl.oauthbearer.* settings (or "
            "tessarine.telvane.enable.sasl.oauthbearer.unsecure.jwt=true) so that it can "
            "authenticate");
}

// The monitoring producer's own delivery report: never the application's.
// @locality background thread polling the monitoring producer (or the
// destroying thread flushing it)
void mon_delivery_report(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque) {
  auto *qi = static_cast<qvic *>(opaque);
  if (m->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE) {
    // Purged at destruction, never sent: summed up in the line that the
    // destruction writes.
    qi->failed.abandoned++;
    qi->failed.since++;
    qi->failed.total++;
  } else if (m->err) {
    qvic_record_failed(qi, m->err, ic_wallclock_ms());
  }
}

// A client whose host gives it its brokers with rd_kafka_brokers_add()
// names none in its configuration, and neither does the monitoring
// producer made from it.
bool names_no_brokers(const rdk_api &api, rd_kafka_conf_t *conf) {
  // librdkafka answers "unknown" for a list never set.
  char buf[8];
  size_t n = sizeof buf;
  return api.rd_kafka_conf_get(conf, "bootstrap.servers", buf, &n) != RD_KAFKA_CONF_OK || n <= 1;
}

// The failures counted so far are on the log: counting starts again.
void failed_reported(failed_records *f, int64_t now_ms) {
  memset(&f->by_err, 0, sizeof f->by_err);
  f->other = f->since = f->abandoned = 0;
  f->log_ts = now_ms;
}

}  // namespace

void qvic_record_failed(qvic *qi, rd_kafka_resp_err_t err, int64_t now_ms) {
  failed_records &f = qi->failed;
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
  if (f.log_ts == 0) {
    qvic_log0(qi, 0,
              "Monitoring record not delivered to topic \"%s\": %s (further failures are "
              "reported at most once an hour)",
              qi->api.rd_kafka_topic_name(qi->mon_rkt), qi->api.rd_kafka_err2str(err));
    failed_reported(&f, now_ms);
  } else if (now_ms - f.log_ts >= 3600000) {
    qvic_report_failed(qi, now_ms, "in the last hour");
  }
}

void qvic_report_failed(qvic *qi, int64_t now_ms, const char *since) {
  failed_records &f = qi->failed;
  if (f.since == 0)
    return;
  char kinds[400] = "";
  size_t used = 0;
  for (const auto &k : f.by_err) {
    if (!k.count || used >= sizeof kinds)
      continue;
    int n = ic_snprintf(kinds + used, sizeof kinds - used, "%s%s (%lld)", used ? ", " : "",
                        qi->api.rd_kafka_err2str(k.err), static_cast<long long>(k.count));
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
  qvic_log0(qi, 0, "%lld monitoring record(s) not delivered to topic \"%s\" %s: %s",
            static_cast<long long>(f.since), qi->api.rd_kafka_topic_name(qi->mon_rkt), since,
            kinds);
  failed_reported(&f, now_ms);
}

// @locality thread that calls rd_kafka_new() for the client
qvic *qvic_new(rd_kafka_t *rk, ic_config *ic) {
  auto *qi = static_cast<qvic *>(ic_calloc(1, sizeof(qvic)));
  if (!qi) {
    qvic_log0(nullptr, 0, "Failed to allocate interceptor: client is not monitored");
    return nullptr;
  }
  qi->api = ic->api;
  qi->rk = rk;

  // The first client made from a configuration takes its monitoring
  // configuration; a further one (after a failed rd_kafka_new) finds none.
  rd_kafka_conf_t *mon_conf = ic->mon_conf;
  if (!mon_conf) {
    qvic_log0(nullptr, 0,
              "Monitoring configuration already used by an earlier client: "
              "this client is not monitored");
    ic_free(qi);
    return nullptr;
  }
  ic->mon_conf = nullptr;

  bool copied = true;
  rd_kafka_type_t type = qi->api.rd_kafka_type(rk);
  if (type == RD_KAFKA_CONSUMER) {
    qi->client_type = 0;
    char *group;
    copied = conf_get_dup(qi->api, mon_conf, "group.id", &group);
    if (group) {
      copied = (qi->group_id = ic_utf8_dup(group, IC_ID_MAX)) != nullptr;
      ic_free(group);
    }
  } else {
    qi->client_type = 1;
  }

  char *clientid;
  if (conf_get_dup(qi->api, mon_conf, "client.id", &clientid))
    qi->client_id = ic_utf8_dup(clientid ? clientid : "rdkafka", IC_ID_MAX);
  ic_free(clientid);
  if (!qi->client_id || !copied) {
    qvic_log0(nullptr, 0, "Failed to allocate interceptor: client is not monitored");
    qi->api.rd_kafka_conf_destroy(mon_conf);
    qvic_release_partial(qi, false);
    return nullptr;
  }

  if (ic->client_id[0] == '\0')
    ic_snprintf(ic->client_id, sizeof ic->client_id, "%s%s", IC_PREFIX, qi->client_id);
  qi->api.rd_kafka_conf_set(mon_conf, "client.id", ic->client_id, nullptr, 0);

  qi->debug = ic->debug;
  qi->histogram = ic->histogram;
  qi->publish_ms = ic->publish_ms;
  qi->session_duration_ms = ic->session_duration_ms;

  mtx_init(&qi->lock, mtx_plain);
  mtx_init(&qi->map_lock, mtx_plain);
  cnd_init(&qi->cond);

  qvic_log0(qi, 1, "Creating qv metrics interceptor");
  qvic_start_session(qi, ic_wallclock_ms());

  detach_application_callbacks(qi->api, mon_conf);
  warn_oauthbearer_without_token_source(qi, mon_conf);
  qi->borrow_brokers = names_no_brokers(qi->api, mon_conf);
  if (qvic_mon_conf_observer)
    qvic_mon_conf_observer(mon_conf);
  qi->api.rd_kafka_conf_set_dr_msg_cb(mon_conf, mon_delivery_report);
  qi->api.rd_kafka_conf_set_opaque(mon_conf, qi);
  char errstr[512] = "";
  qi->mon_rk = qi->api.rd_kafka_new(RD_KAFKA_PRODUCER, mon_conf, errstr, sizeof errstr);
  if (!qi->mon_rk) {
    qvic_log0(qi, 0, "Failed to create producer: %s", errstr);
    // A failed rd_kafka_new leaves the configuration with its caller.
    qi->api.rd_kafka_conf_destroy(mon_conf);
    qvic_release_partial(qi, true);
    return nullptr;
  }

  qi->mon_rkt = qi->api.rd_kafka_topic_new(qi->mon_rk, ic->topic, nullptr);
  if (!qi->mon_rkt) {
    qvic_log0(qi, 0, "Failed to create topic \"%s\" handle: %s", ic->topic,
              qi->api.rd_kafka_err2str(qi->api.rd_kafka_last_error()));
    qi->api.rd_kafka_destroy(qi->mon_rk);
    qvic_release_partial(qi, true);
    return nullptr;
  }

  tpmap_init(&qi->tpmap, 31);
  tpindex_init(&qi->tpidx);
  qi->log_room = QVIC_LOG_RUNS;
  if (!qi->tpmap.slots) {
    // A map without slots could record nothing: better no instance at all.
    qvic_log0(qi, 0, "Failed to allocate interceptor: client is not monitored");
    qi->api.rd_kafka_topic_destroy(qi->mon_rkt);
    qi->api.rd_kafka_destroy(qi->mon_rk);
    qvic_release_partial(qi, true);
    return nullptr;
  }

  if (ic_os_thread_start(&qi->thread, qvic_thread_main, qi) != thrd_success) {
    qvic_log0(qi, 0, "Failed to create thread");
    tpmap_destroy(&qi->tpmap);
    qi->api.rd_kafka_topic_destroy(qi->mon_rkt);
    qi->api.rd_kafka_destroy(qi->mon_rk);
    qvic_release_partial(qi, true);
    return nullptr;
  }

  // Only a complete instance is handed to librdkafka's threads: until here a
  // failure leaves nothing registered that could reach released memory.
  qi->api.rd_kafka_interceptor_add_on_destroy(rk, IC_NAME, on_destroy, qi);
  // The client starts its threads after on_new: all of them are counted.
  qi->api.rd_kafka_interceptor_add_on_thread_start(rk, IC_NAME, on_thread_start, qi);
  qi->api.rd_kafka_interceptor_add_on_thread_exit(rk, IC_NAME, on_thread_exit, qi);
  if (type == RD_KAFKA_PRODUCER)
    qi->api.rd_kafka_interceptor_add_on_acknowledgement(rk, IC_NAME, on_acknowledgement, qi);
  else if (type == RD_KAFKA_CONSUMER)
    qi->api.rd_kafka_interceptor_add_on_consume(rk, IC_NAME, on_consume, qi);

  qi->next_closed = ic->closed_instances;
  ic->closed_instances = qi;
  return qi;
}

// @locality the instance's background thread
int qvic_thread_main(void *arg) {
  auto *qi = static_cast<qvic *>(arg);
  qvic_log0(qi, 1, "Background thread with interval %d, QV topic %s", qi->publish_ms,
            qi->api.rd_kafka_topic_name(qi->mon_rkt));
  mtx_lock(&qi->lock);
  while (!qi->terminate) {
    if (cnd_timedwait_ms(&qi->cond, &qi->lock, qi->publish_ms) == thrd_timedout) {
      qvic_send_metrics(qi);
      // The monitoring producer's delivery reports, served without the lock
      // (they touch only this thread's failure counts).
      mtx_unlock(&qi->lock);
      qi->api.rd_kafka_poll(qi->mon_rk, 0);
      mtx_lock(&qi->lock);
    }
  }
  qvic_send_metrics(qi);
  const int64_t deadline = qi->stop_deadline_ns;
  mtx_unlock(&qi->lock);
  // The final pass's records leave while the client finishes its own
  // teardown; the destruction waits for this thread, so at most until the
  // stop deadline.
  qvic_log0(qi, 1, "Destroying interceptor: flushing %d message(s)",
            qi->api.rd_kafka_outq_len(qi->mon_rk));
  if (int64_t left_ms = (deadline - ic_monotonic_ns()) / 1000000; left_ms > 0)
    qi->api.rd_kafka_flush(qi->mon_rk, static_cast<int>(left_ms));
  ic_free(qi->enc_buf);
  qi->enc_buf = nullptr;
  qi->enc_buf_size = 0;
  qvic_batch_release(qi);
  qvic_log0(qi, 1, "Background thread terminating");
  return 0;
}

void qvic_request_stop(qvic *qi) {
  mtx_lock(&qi->lock);
  if (!qi->terminate) {
    qi->stop_deadline_ns = ic_monotonic_ns() + QVIC_STOP_MS * 1000000;
    std::atomic_ref<int32_t>(qi->terminate).store(1, std::memory_order_relaxed);
  }
  cnd_signal(&qi->cond);
  mtx_unlock(&qi->lock);
}

// @locality thread that destroys the client's configuration (or, for a
// client whose creation failed, the client)
void qvic_destroy(qvic *qi) {
  qvic_log0(qi, 1, "Destroying interceptor");
  qvic_request_stop(qi);
  thrd_join(qi->thread, nullptr);

  // The thread flushed until the stop deadline. Records still in the queue
  // were never sent and are lost; those in flight may yet arrive (the
  // broker has them, or will), so they are not counted as lost.
  qvic_log0(qi, 1, "Destroying interceptor with %d undelivered message(s)",
            qi->api.rd_kafka_outq_len(qi->mon_rk));
  qi->api.rd_kafka_purge(qi->mon_rk, RD_KAFKA_PURGE_F_QUEUE);
  qi->api.rd_kafka_poll(qi->mon_rk, 0);
  const int in_flight = qi->api.rd_kafka_outq_len(qi->mon_rk);
  qvic_report_failed(qi, ic_wallclock_ms(), "by the time the client was destroyed");
  if (in_flight > 0)
    qvic_log0(qi, 0,
              "%d monitoring record(s) sent to topic \"%s\" were not yet confirmed when the "
              "client was destroyed (they may have arrived)",
              in_flight, qi->api.rd_kafka_topic_name(qi->mon_rkt));

  // From here on a message interceptor that still arrives finds the
  // instance closed and returns; one that is recording now finishes into
  // the tables, and may write a line with the client id: both stay until
  // the remains are released.
  std::atomic_ref<int32_t>(qi->closed).store(1, std::memory_order_release);

  if (qi->cluster_id)
    qi->api.rd_kafka_mem_free(nullptr, qi->cluster_id);
  qi->cluster_id = nullptr;
  qi->api.rd_kafka_topic_destroy(qi->mon_rkt);
  qi->api.rd_kafka_destroy(qi->mon_rk);
  qi->mon_rkt = nullptr;
  qi->mon_rk = nullptr;
}

void qvic_release_closed(qvic *qi) {
  tpmap_destroy(&qi->tpmap);
  tpindex_destroy(&qi->tpidx);
  ic_free(qi->client_id);
  ic_free(qi->group_id);
  cnd_destroy(&qi->cond);
  mtx_destroy(&qi->lock);
  mtx_destroy(&qi->map_lock);
  ic_free(qi);
}

void qvic_configuration_destroyed(qvic *qi) {
  // An instance whose client never reached on_destroy would mean that the
  // client outlived its own configuration; keeping it is safer than
  // freeing what may be in use.
  if (!std::atomic_ref<int32_t>(qi->closed).load(std::memory_order_acquire) &&
      std::atomic_ref<int32_t>(qi->client_gone).load(std::memory_order_seq_cst))
    qvic_destroy(qi);
  if (qi->closed)
    qvic_release_closed(qi);
}

// @locality thread that calls rd_kafka_new() for the client
rd_kafka_resp_err_t on_new(rd_kafka_t *rk, const rd_kafka_conf_t * /*conf*/, void *ic_opaque,
                           char * /*errstr*/, size_t /*errstr_size*/) {
  qvic_new(rk, static_cast<ic_config *>(ic_opaque));
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// @locality thread that calls rd_kafka_destroy() (or a failed rd_kafka_new())
rd_kafka_resp_err_t on_destroy(rd_kafka_t * /*rk*/, void *ic_opaque) {
  auto *qi = static_cast<qvic *>(ic_opaque);
  if (std::atomic_ref<int32_t>(qi->closed).load(std::memory_order_acquire))
    return RD_KAFKA_RESP_ERR_NO_ERROR;
  // Under the lock: a pass that is asking the client something has
  // finished, and no later one asks.
  mtx_lock(&qi->lock);
  std::atomic_ref<int32_t>(qi->client_gone).store(1, std::memory_order_seq_cst);
  mtx_unlock(&qi->lock);
  // The client's threads go on acknowledging messages in flight; the
  // instance ends when they have (on_thread_exit, then the configuration's
  // destruction). A client that failed in its creation has none running,
  // and its configuration may never be destroyed: it ends now.
  if (std::atomic_ref<int32_t>(qi->client_threads).load(std::memory_order_seq_cst) == 0)
    qvic_destroy(qi);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// @locality the client's librdkafka thread that starts
rd_kafka_resp_err_t on_thread_start(rd_kafka_t *, rd_kafka_thread_type_t, const char *,
                                    void *ic_opaque) {
  auto *qi = static_cast<qvic *>(ic_opaque);
  std::atomic_ref<int32_t>(qi->client_threads).fetch_add(1, std::memory_order_seq_cst);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// @locality the client's librdkafka thread that ends; takes lock when it is
// the client's last
rd_kafka_resp_err_t on_thread_exit(rd_kafka_t *, rd_kafka_thread_type_t, const char *,
                                   void *ic_opaque) {
  auto *qi = static_cast<qvic *>(ic_opaque);
  // The last thread of a destroyed client: nothing more can be
  // acknowledged, so the final pass may begin while librdkafka finishes.
  // (Against on_destroy's store and load, one of the two sees the other.)
  if (std::atomic_ref<int32_t>(qi->client_threads).fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      std::atomic_ref<int32_t>(qi->client_gone).load(std::memory_order_seq_cst))
    qvic_request_stop(qi);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
