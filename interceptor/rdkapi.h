// The librdkafka functions the plug-in calls, resolved from the librdkafka
// that loaded it. A host may carry its own copy of librdkafka (a renamed
// one, a static one, two in one process), so the plug-in never links to
// one: each configuration record holds a table filled from the object that
// called conf_init, and each instance a copy of it. Calls read as
// librdkafka calls: `qi->api.rd_kafka_produce(...)`.
#pragma once

#include <librdkafka/rdkafka.h>
#include <cstddef>

// Every function the plug-in uses. A call to one missing here fails the
// link of the plug-in (it links no librdkafka). Those every message calls
// come last (see qvic.h).
#define RDK_API_FUNCTIONS(X)                    \
  X(rd_kafka_version)                           \
  X(rd_kafka_version_str)                       \
  X(rd_kafka_conf_new)                          \
  X(rd_kafka_conf_dup)                          \
  X(rd_kafka_conf_dup_filter)                   \
  X(rd_kafka_conf_dump)                         \
  X(rd_kafka_conf_dump_free)                    \
  X(rd_kafka_topic_conf_dump)                   \
  X(rd_kafka_topic_conf_dup)                    \
  X(rd_kafka_conf_set_default_topic_conf)       \
  X(rd_kafka_conf_set)                          \
  X(rd_kafka_conf_get)                          \
  X(rd_kafka_topic_conf_get)                    \
  X(rd_kafka_conf_destroy)                      \
  X(rd_kafka_conf_set_dr_msg_cb)                \
  X(rd_kafka_conf_set_dr_cb)                    \
  X(rd_kafka_conf_set_stats_cb)                 \
  X(rd_kafka_conf_set_error_cb)                 \
  X(rd_kafka_conf_set_throttle_cb)              \
  X(rd_kafka_conf_set_background_event_cb)      \
  X(rd_kafka_conf_set_events)                   \
  X(rd_kafka_conf_set_opaque)                   \
  X(rd_kafka_conf_get_default_topic_conf)       \
  X(rd_kafka_topic_conf_set_partitioner_cb)     \
  X(rd_kafka_topic_conf_set_msg_order_cmp)      \
  X(rd_kafka_topic_conf_set_opaque)             \
  X(rd_kafka_conf_interceptor_add_on_conf_set)  \
  X(rd_kafka_conf_interceptor_add_on_conf_dup)  \
  X(rd_kafka_conf_interceptor_add_on_conf_destroy) \
  X(rd_kafka_conf_interceptor_add_on_new)       \
  X(rd_kafka_interceptor_add_on_destroy)        \
  X(rd_kafka_interceptor_add_on_acknowledgement) \
  X(rd_kafka_interceptor_add_on_consume)        \
  X(rd_kafka_interceptor_add_on_thread_start)   \
  X(rd_kafka_interceptor_add_on_thread_exit)    \
  X(rd_kafka_new)                               \
  X(rd_kafka_destroy)                           \
  X(rd_kafka_type)                              \
  X(rd_kafka_clusterid)                         \
  X(rd_kafka_mem_free)                          \
  X(rd_kafka_poll)                              \
  X(rd_kafka_flush)                             \
  X(rd_kafka_outq_len)                          \
  X(rd_kafka_purge)                             \
  X(rd_kafka_metadata)                          \
  X(rd_kafka_metadata_destroy)                  \
  X(rd_kafka_brokers_add)                       \
  X(rd_kafka_topic_new)                         \
  X(rd_kafka_topic_destroy)                     \
  X(rd_kafka_produce)                           \
  X(rd_kafka_last_error)                        \
  X(rd_kafka_err2str)                           \
  X(rd_kafka_topic_name)                        \
  X(rd_kafka_message_timestamp)                 \
  X(rd_kafka_message_latency)

struct rdk_api {
#define RDK_API_MEMBER(f) decltype(&::f) f;
  RDK_API_FUNCTIONS(RDK_API_MEMBER)
#undef RDK_API_MEMBER
};

// The oldest librdkafka the plug-in is tested on (rd_kafka_version() form,
// without the pre-release byte): 2.0.2.
inline constexpr int RDK_API_MIN_VERSION = 0x020002;

// Looks one function up by name in the object being resolved; null when it
// is not there.
using rdk_api_lookup = void *(*)(void *ctx, const char *name);

// Fills the table through lookup and checks the version; `where` names the
// object in the messages. False, with the reason in errstr, when a function
// is missing or the version is too old; the table is then unusable.
[[nodiscard]] bool rdk_api_fill(rdk_api *api, rdk_api_lookup lookup, void *ctx, const char *where,
                                char *errstr, size_t errstr_size);

// Fills the table from the loaded object that contains `caller` (an address
// inside librdkafka: conf_init's return address). Only functions defined in
// that very object are taken, so another librdkafka in the process is never
// used by mistake. One implementation per operating system.
[[nodiscard]] bool rdk_api_resolve(rdk_api *api, const void *caller, char *errstr,
                                   size_t errstr_size);

// The file the plug-in itself was loaded from, for messages.
const char *rdk_api_self_path();

#ifdef _WIN32
// Keeps the DLL loaded until the process ends. librdkafka unloads a
// plug-in when the configuration's plugin.library.paths is set again or
// the configuration goes, but the interceptors registered on it (and on
// duplicates, clients and their threads) may still be called. On ELF
// systems the library is linked with -z nodelete to the same end.
void rdk_api_keep_loaded();
#endif
