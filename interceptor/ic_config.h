// Plug-in entry and configuration: the record that follows one client
// configuration, the monitoring configuration made from it, and the
// configuration interceptors.
#pragma once

#include "interceptor/qvic.h"
#include "interceptor/rdkapi.h"

#include <librdkafka/rdkafka.h>
#include <cstddef>
#include <cstdint>

// Every plug-in property begins with IC_PREFIX (qvic.h), compared byte for
// byte.
inline constexpr size_t IC_PREFIX_LEN = sizeof(IC_PREFIX) - 1;  // 18

inline constexpr char IC_DEFAULT_TOPIC[] = "_tessarine-monitoring";
inline constexpr int32_t IC_DEFAULT_PUBLISH_MS = 15000;
inline constexpr int32_t IC_DEFAULT_SESSION_DURATION_MS = 600000;

// Name prefixes of the client properties that the monitoring configuration
// never takes over from the client configuration it is duplicated from.
extern const char *const IC_MON_CONF_FILTER[];
extern const size_t IC_MON_CONF_FILTER_CNT;

// A property that the plug-in set on the monitoring configuration itself: a
// forced producer property or a monitoring-only one (tessarine.telvane.<name>).
// A later client property that changes its value supersedes it. A duplicate
// must end up with the same monitoring configuration although librdkafka
// replays the original's properties onto it in an order of its own.
struct ic_override {
  ic_override *next;
  char *name;
  char *value;
  bool forced;  // a forced producer property, not tessarine.telvane.<name>
  bool superseded;
  // On a duplicate only, until librdkafka's replay has passed: the
  // override's own replay is still to come, and (in force) the client's
  // value under the same name, whose replay must not undo the override.
  bool replay_pending;
  char *replay_value;
};

// The record of one client configuration: what its instances are made
// from (qvic_origin), and the overrides that make its duplicates'.
struct ic_config : qvic_origin {
  ic_override *overrides;
  // librdkafka unloaded the plug-in from this configuration (its
  // plugin.library.paths was set again) but keeps calling the interceptors
  // registered on it: the record then answers as if the plug-in were not
  // there, and monitors nothing, until a copy of the plug-in is loaded for
  // the configuration again.
  bool unloaded;
};

// The plug-in's one exported symbol.
#ifdef _WIN32
#define IC_EXPORT __declspec(dllexport)
#else
#define IC_EXPORT __attribute__((visibility("default")))
#endif

extern "C" IC_EXPORT rd_kafka_resp_err_t
conf_init(rd_kafka_conf_t *conf, void **plug_opaquep, char *errstr, size_t errstr_size);

// Builds the ic_config, the monitoring configuration and the four
// registrations for one client configuration, calling librdkafka through
// api. Gives back the record (for tests), or none when it could not be
// built or the configuration already carries the plug-in, in which case
// nothing was registered.
ic_config *conf_init0(rd_kafka_conf_t *conf, const rdk_api *api);

// Gives a duplicate's record the monitoring configuration and overrides of
// the record it was duplicated from, made for from_conf, without what the
// host's duplicate filter (librdkafka's name prefixes) takes away.
void ic_config_copy_settings(ic_config *ic, const ic_config *from, const rd_kafka_conf_t *from_conf,
                             size_t filter_cnt, const char *const *filter);
// Releases the record's overrides: before a duplicate takes its original's,
// and with the record; an instance that takes the monitoring
// configuration leaves them where they are.
void ic_config_drop_overrides(ic_config *ic);

// Test seam: when set, called with every configuration record built, also
// those built for duplicated configurations.
extern void (*ic_config_observer)(rd_kafka_conf_t *conf, ic_config *ic);

rd_kafka_conf_res_t on_conf_set(rd_kafka_conf_t *conf, const char *name, const char *val,
                                char *errstr, size_t errstr_size, void *ic_opaque);
rd_kafka_resp_err_t on_conf_dup(rd_kafka_conf_t *new_conf, const rd_kafka_conf_t *old_conf,
                                size_t filter_cnt, const char **filter, void *ic_opaque);
rd_kafka_resp_err_t on_conf_destroy(void *ic_opaque);
rd_kafka_resp_err_t on_new(rd_kafka_t *rk, const rd_kafka_conf_t *conf, void *ic_opaque,
                           char *errstr, size_t errstr_size);

// Reads a whole number the way the plug-in's numeric properties are read:
// leading white space, an optional sign, 0x for base 16, a leading 0 for
// base 8, trailing text ignored. False when no digit was read or the number
// lies outside lo..hi. With end, *end is where reading stopped (the
// trailing text, empty when there is none) when the number was read.
[[nodiscard]] bool ic_parse_whole(const char *s, int64_t lo, int64_t hi, int64_t *out,
                                  const char **end = nullptr);
