#include "interceptor/qvic.h"

#include "platform/platform.h"

#include <atomic>
#include <cstring>

void (*qvic_mon_conf_observer)(rd_kafka_conf_t *mon_conf) = nullptr;

namespace {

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
  diag_log(qi, 0,
           "The monitoring producer cannot use the application's OAUTHBEARER tokens: set "
           "tessarine.telvane.sasl.oauthbearer.method=oidc with its "
           "tessarine.telvane.sasl.oauthbearer.* settings (or "
           "tessarine.telvane.enable.sasl.oauthbearer.unsecure.jwt=true) so that it can "
           "authenticate");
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

// Releases what a creation that failed has made so far (what it has not
// made yet is none). The monitoring configuration is the producer's once
// it has been made from it.
void unwind(qvic *qi, rd_kafka_conf_t *mon_conf, bool recording, bool publishing) {
  if (qi->mon_rkt)
    qi->api.rd_kafka_topic_destroy(qi->mon_rkt);
  if (qi->mon_rk)
    qi->api.rd_kafka_destroy(qi->mon_rk);
  else if (mon_conf)
    qi->api.rd_kafka_conf_destroy(mon_conf);
  if (recording)
    recording_destroy(qi);
  if (publishing)
    publish_release(qi);
  else
    ic_free(qi->group_id);
  ic_free(qi->client_id);
  ic_free(qi);
}

}  // namespace

// @locality thread that calls rd_kafka_new() for the client
qvic *qvic_new(rd_kafka_t *rk, qvic_origin *ic) {
  auto *qi = static_cast<qvic *>(ic_calloc(1, sizeof(qvic)));
  if (!qi) {
    diag_log(nullptr, 0, "Failed to allocate interceptor: client is not monitored");
    return nullptr;
  }
  qi->api = ic->api;

  // The first client made from a configuration takes its monitoring
  // configuration; a further one (after a failed rd_kafka_new) finds none.
  rd_kafka_conf_t *mon_conf = ic->mon_conf;
  ic->mon_conf = nullptr;
  bool recording = false, publishing = false;
  // Every failure from here on writes its line and unwinds here.
  auto fail = [&]() -> qvic * {
    unwind(qi, mon_conf, recording, publishing);
    return nullptr;
  };
  auto no_memory = [&]() -> qvic * {
    diag_log(qi, 0, "Failed to allocate interceptor: client is not monitored");
    return fail();
  };
  if (!mon_conf) {
    diag_log(qi, 0,
             "Monitoring configuration already used by an earlier client: "
             "this client is not monitored");
    return fail();
  }

  bool copied = true;
  rd_kafka_type_t type = qi->api.rd_kafka_type(rk);
  const int32_t client_type = type == RD_KAFKA_CONSUMER ? 0 : 1;
  if (client_type == 0) {
    char *group;
    copied = conf_get_dup(qi->api, mon_conf, "group.id", &group);
    if (group) {
      copied = (qi->group_id = ic_utf8_dup(group, IC_ID_MAX)) != nullptr;
      ic_free(group);
    }
  }
  char *clientid;
  if (conf_get_dup(qi->api, mon_conf, "client.id", &clientid))
    qi->client_id = ic_utf8_dup(clientid ? clientid : "rdkafka", IC_ID_MAX);
  ic_free(clientid);
  if (!qi->client_id || !copied)
    return no_memory();

  if (ic->client_id[0] == '\0')
    ic_snprintf(ic->client_id, sizeof ic->client_id, "%s%s", IC_PREFIX, qi->client_id);
  qi->api.rd_kafka_conf_set(mon_conf, "client.id", ic->client_id, nullptr, 0);
  qi->debug = ic->debug;

  recording = recording_init(qi, client_type, ic->publish_ms, ic->histogram, qi);
  if (!recording)
    return no_memory();
  publishing = publish_init(qi, &qi->api, rk, qi, qi, ic->session_duration_ms);
  if (!publishing)
    return no_memory();

  diag_log(qi, 1, "Creating qv metrics interceptor");
  publish_start_session(qi, ic_wallclock_ms());

  detach_application_callbacks(qi->api, mon_conf);
  warn_oauthbearer_without_token_source(qi, mon_conf);
  qi->borrow_brokers = names_no_brokers(qi->api, mon_conf);
  if (qvic_mon_conf_observer)
    qvic_mon_conf_observer(mon_conf);
  publish_take_delivery_reports(qi, mon_conf);
  char errstr[512] = "";
  // A failed rd_kafka_new leaves the configuration with its caller.
  qi->mon_rk = qi->api.rd_kafka_new(RD_KAFKA_PRODUCER, mon_conf, errstr, sizeof errstr);
  if (!qi->mon_rk) {
    diag_log(qi, 0, "Failed to create producer: %s", errstr);
    return fail();
  }

  qi->mon_rkt = qi->api.rd_kafka_topic_new(qi->mon_rk, ic->topic, nullptr);
  if (!qi->mon_rkt) {
    diag_log(qi, 0, "Failed to create topic \"%s\" handle: %s", ic->topic,
             qi->api.rd_kafka_err2str(qi->api.rd_kafka_last_error()));
    return fail();
  }

  if (!publish_start(qi)) {
    diag_log(qi, 0, "Failed to create thread");
    return fail();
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

void qvic_destroy(qvic *qi) {
  if (std::atomic_ref<int32_t>(qi->end_claimed).exchange(1, std::memory_order_acq_rel))
    return;
  // Through references: a base pointer made from qi would be tested for
  // null, and GCC then warns of a store through that null.
  recorder &rec = *qi;
  publisher &pub = *qi;
  diag_log(qi, 1, "Destroying interceptor");
  publish_stop(&pub);
  // A message interceptor that still arrives finds the instance closed and
  // returns. None records any more: the client's threads have ended, and
  // its application polls no more once it has destroyed the client.
  std::atomic_ref<int32_t>(rec.closed).store(1, std::memory_order_release);
  recording_destroy(&rec);
  publish_release(&pub);
  std::atomic_ref<int32_t>(qi->ended).store(1, std::memory_order_release);
}

void qvic_release_closed(qvic *qi) {
  ic_free(qi->client_id);
  ic_free(qi);
}

void qvic_record_facts(qvic *qi, const message_facts &m, int64_t now_ms) {
  recording_add(qi, m, now_ms);
}

void qvic_send_metrics(qvic *qi) {
  publish_pass(qi);
}

// @locality the librdkafka thread of the callback
void qvic_record_message_metric(qvic *qi, const rd_kafka_message_t *rkmessage) {
  if (!rkmessage->rkt)
    return;
  message_facts m;
  m.topic = qi->api.rd_kafka_topic_name(rkmessage->rkt);
  m.partition = rkmessage->partition;
  m.size = static_cast<int64_t>(rkmessage->len) + static_cast<int64_t>(rkmessage->key_len);
  m.timestamp = qi->api.rd_kafka_message_timestamp(rkmessage, &m.tstype);
  m.offset = rkmessage->offset;
  m.latency_us = qi->client_type != 0 ? qi->api.rd_kafka_message_latency(rkmessage) : -1;
  // The clock is read only where the recording needs it.
  qvic_record_facts(qi, m, recording_needs_clock(qi, m) ? ic_wallclock_ms() : 0);
}

rd_kafka_resp_err_t on_acknowledgement(rd_kafka_t * /*rk*/, rd_kafka_message_t *rkmessage,
                                       void *ic_opaque) {
  if (rkmessage->err == RD_KAFKA_RESP_ERR_NO_ERROR)
    qvic_record_message_metric(static_cast<qvic *>(ic_opaque), rkmessage);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t on_consume(rd_kafka_t * /*rk*/, rd_kafka_message_t *rkmessage,
                               void *ic_opaque) {
  if (rkmessage->err == RD_KAFKA_RESP_ERR_NO_ERROR)
    qvic_record_message_metric(static_cast<qvic *>(ic_opaque), rkmessage);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

void qvic_configuration_destroyed(qvic *qi) {
  // Its client gone, its threads joined: if neither on_destroy nor the
  // last thread ended it, it ends now. An instance whose client never
  // reached on_destroy would mean that the client outlived its own
  // configuration; keeping it is safer than freeing what may be in use.
  if (std::atomic_ref<int32_t>(qi->client_gone).load(std::memory_order_seq_cst))
    qvic_destroy(qi);
  if (std::atomic_ref<int32_t>(qi->ended).load(std::memory_order_acquire))
    qvic_release_closed(qi);
}

// @locality librdkafka's main thread of the client, in rd_kafka_destroy()
// (or the thread in a failed rd_kafka_new())
rd_kafka_resp_err_t on_destroy(rd_kafka_t * /*rk*/, void *ic_opaque) {
  auto *qi = static_cast<qvic *>(ic_opaque);
  if (std::atomic_ref<int32_t>(qi->closed).load(std::memory_order_acquire))
    return RD_KAFKA_RESP_ERR_NO_ERROR;
  // Under the lock: a pass that is asking the client something has
  // finished, and no later one asks.
  publish_client_gone(qi);
  // The client's threads go on acknowledging messages in flight; the
  // instance ends when the last of them does (on_thread_exit). A client
  // that failed in its creation, or whose threads have all ended, has none
  // left to do it: it ends now.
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

// @locality the client's librdkafka thread that ends; when it is the last
// of a destroyed client, it ends the instance
rd_kafka_resp_err_t on_thread_exit(rd_kafka_t *, rd_kafka_thread_type_t, const char *,
                                   void *ic_opaque) {
  auto *qi = static_cast<qvic *>(ic_opaque);
  // The last thread of a destroyed client: nothing more can be
  // acknowledged, so the instance ends here (its final pass counts every
  // message), however the client was destroyed. librdkafka destroys the
  // client's configuration only after joining this thread, and never with
  // RD_KAFKA_DESTROY_F_IMMEDIATE, which joins none. This thread is the
  // client's, never the instance's own, so it can join that one; the
  // client's destruction waits for it at most the stop deadline and the
  // monitoring producer's destruction, as it waited for the configuration's
  // end. (Against on_destroy's store and load, one of the two sees the
  // other; qvic_destroy ends the instance once if both do.)
  if (std::atomic_ref<int32_t>(qi->client_threads).fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      std::atomic_ref<int32_t>(qi->client_gone).load(std::memory_order_seq_cst))
    qvic_destroy(qi);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
