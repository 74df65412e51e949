#include "interceptor/ic_config.h"

#include "interceptor/qvic.h"
#include "platform/platform.h"

#include <cstring>

namespace {

// Properties never copied onto the monitoring configuration: it must not
// load the plug-in, and it carries none of the plug-in's own properties.
const char *mon_conf_filter[] = {"plugin.library.paths", "tessarine.telvane"};

bool ascii_iequals(const char *a, const char *b) {
  for (; *a && *b; a++, b++) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb)
      return false;
  }
  return *a == *b;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

rd_kafka_conf_res_t reject(const char *name, char *errstr, size_t errstr_size) {
  if (errstr && errstr_size > 0)
    ic_snprintf(errstr, errstr_size, "Invalid value for configuration property \"%s\"", name);
  return RD_KAFKA_CONF_INVALID;
}

// Sets one of the two numeric keys; an absent value restores the default.
rd_kafka_conf_res_t set_number(int32_t *field, int32_t def, int64_t hi, const char *name,
                               const char *val, char *errstr, size_t errstr_size) {
  if (!val) {
    *field = def;
    return RD_KAFKA_CONF_OK;
  }
  int64_t v;
  if (!ic_parse_whole(val, 1, hi, &v))
    return reject(name, errstr, errstr_size);
  *field = static_cast<int32_t>(v);
  return RD_KAFKA_CONF_OK;
}

// Asking whether a copy of the plug-in is already on a configuration: every
// copy, of any version, refuses a publish interval of 0 and keeps its
// setting, while without one librdkafka knows no such property. (An empty
// value would not do: librdkafka hands it on as absent, which restores a
// default.) The question carries a marker in the error buffer, so that
// this copy answers with its own identity (the address of its on_conf_set)
// and can tell itself apart from another copy.
constexpr char PROBE_NAME[] = "tessarine.telvane.publishms";
constexpr char PROBE_VALUE[] = "0";
constexpr char PROBE_MARK[] = "telvane-probe";

void probe_identity(char *dst, size_t size) {
  ic_snprintf(dst, size, "%s %p", PROBE_MARK, reinterpret_cast<void *>(&on_conf_set));
}

bool is_probe(const char *name, const char *val, const char *errstr, size_t errstr_size) {
  return val && errstr && errstr_size >= sizeof PROBE_MARK && strcmp(name, PROBE_NAME) == 0 &&
         strcmp(val, PROBE_VALUE) == 0 && strcmp(errstr, PROBE_MARK) == 0;
}

enum class present { none, this_copy, other_copy };

present plugin_present(const rdk_api &api, rd_kafka_conf_t *conf) {
  char answer[64] = "";
  memcpy(answer, PROBE_MARK, sizeof PROBE_MARK);
  if (api.rd_kafka_conf_set(conf, PROBE_NAME, PROBE_VALUE, answer, sizeof answer) ==
      RD_KAFKA_CONF_UNKNOWN)
    return present::none;
  char self[64];
  probe_identity(self, sizeof self);
  return strcmp(answer, self) == 0 ? present::this_copy : present::other_copy;
}

}  // namespace

void (*ic_config_observer)(rd_kafka_conf_t *conf, ic_config *ic) = nullptr;

bool ic_parse_whole(const char *s, int64_t lo, int64_t hi, int64_t *out) {
  while (is_space(*s))
    s++;
  bool negative = false;
  if (*s == '+' || *s == '-')
    negative = *s++ == '-';
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    base = 8;
  }
  // Accumulate with saturation: anything past this bound is out of every
  // key's range, however many digits follow.
  constexpr uint64_t cap = uint64_t{1} << 58;  // times 16 plus 15 still fits
  uint64_t mag = 0;
  bool any = false;
  for (int d; (d = digit_value(*s)) < base; s++) {
    any = true;
    mag = mag < cap ? mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(d) : cap;
  }
  if (!any)
    return false;
  if (mag > cap)
    mag = cap;
  int64_t v = negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  if (v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

ic_config *conf_init0(rd_kafka_conf_t *conf, const rdk_api *api) {
  auto *ic = static_cast<ic_config *>(ic_calloc(1, sizeof(ic_config)));
  if (!ic)
    return nullptr;
  ic->api = *api;
  ic->publish_ms = IC_DEFAULT_PUBLISH_MS;
  ic->session_duration_ms = IC_DEFAULT_SESSION_DURATION_MS;
  ic->topic = ic_strdup(IC_DEFAULT_TOPIC);
  if (!ic->topic) {
    ic_free(ic);
    return nullptr;
  }

  // on_conf_set goes first, before the duplicate is made (the duplicate does
  // not call it, so nothing else changes). A conflict means this
  // configuration already carries the plug-in: rd_kafka_conf_dup() registers
  // us through on_conf_dup and then loads the plug-in a second time when it
  // copies plugin.library.paths. That second load must add nothing.
  if (ic->api.rd_kafka_conf_interceptor_add_on_conf_set(conf, IC_NAME, on_conf_set, ic) ==
      RD_KAFKA_RESP_ERR__CONFLICT) {
    ic_free(ic->topic);
    ic_free(ic);
    return nullptr;
  }

  // With no monitoring configuration the record still follows the
  // configuration (on_conf_set already uses it), but every client made from
  // it runs unmonitored.
  ic->mon_conf = ic->api.rd_kafka_conf_dup_filter(conf, 2, mon_conf_filter);
  if (ic->mon_conf) {
    ic->api.rd_kafka_conf_set(ic->mon_conf, "api.version.request", "true", nullptr, 0);
    ic->api.rd_kafka_conf_set(ic->mon_conf, "log_level", "3", nullptr, 0);
    ic->api.rd_kafka_conf_set(ic->mon_conf, "log.connection.close", "false", nullptr, 0);
    ic->api.rd_kafka_conf_set(ic->mon_conf, "queue.buffering.max.ms", "100", nullptr, 0);
  }

  ic->api.rd_kafka_conf_interceptor_add_on_conf_dup(conf, IC_NAME, on_conf_dup, ic);
  ic->api.rd_kafka_conf_interceptor_add_on_conf_destroy(conf, IC_NAME, on_conf_destroy, ic);
  ic->api.rd_kafka_conf_interceptor_add_on_new(conf, IC_NAME, on_new, ic);
  if (ic_config_observer)
    ic_config_observer(conf, ic);
  return ic;
}

// librdkafka calls conf_init from inside itself, so the return address lies
// in the very librdkafka whose configuration this is. Not inlined, so that
// the address is librdkafka's.
extern "C" __attribute__((noinline)) rd_kafka_resp_err_t
conf_init(rd_kafka_conf_t *conf, void ** /*plug_opaquep*/, char *errstr, size_t errstr_size) {
  rdk_api api;
  if (!rdk_api_resolve(&api, __builtin_extract_return_addr(__builtin_return_address(0)), errstr,
                       errstr_size))
    return RD_KAFKA_RESP_ERR__INVALID_ARG;

  switch (plugin_present(api, conf)) {
  case present::none:
    break;
  case present::this_copy:
    // Loaded again by librdkafka while it duplicates a configuration that
    // on_conf_dup already set up: nothing to add.
    return RD_KAFKA_RESP_ERR_NO_ERROR;
  case present::other_copy:
    // Another copy (another file) was loaded first and has the application's
    // settings; a second one would monitor the client again, with defaults,
    // and monitor the first one's monitoring producer.
    qvic_log0(nullptr, 0,
              "Another copy of the plug-in is already loaded for this configuration: this copy "
              "(%s) steps aside",
              rdk_api_self_path());
    return RD_KAFKA_RESP_ERR_NO_ERROR;
  }

  conf_init0(conf, &api);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// @locality thread that sets a property on the client configuration
rd_kafka_conf_res_t on_conf_set(rd_kafka_conf_t * /*conf*/, const char *name, const char *val,
                                char *errstr, size_t errstr_size, void *ic_opaque) {
  auto *ic = static_cast<ic_config *>(ic_opaque);

  if (strncmp(name, IC_PREFIX, IC_PREFIX_LEN) != 0) {
    // The client's own property follows onto the monitoring configuration,
    // except a later plugin.library.paths: the monitoring producer must never
    // load the plug-in. Once an instance has taken the monitoring
    // configuration there is nothing left to copy onto.
    if (ic->mon_conf && strncmp(name, "plugin.library.paths", 20) != 0)
      ic->api.rd_kafka_conf_set(ic->mon_conf, name, val, nullptr, 0);
    return RD_KAFKA_CONF_UNKNOWN;
  }

  if (is_probe(name, val, errstr, errstr_size)) {
    probe_identity(errstr, errstr_size);
    return RD_KAFKA_CONF_INVALID;
  }
  const char *suffix = name + IC_PREFIX_LEN;
  if (ascii_iequals(suffix, "publishms"))
    return set_number(&ic->publish_ms, IC_DEFAULT_PUBLISH_MS, 86400000, name, val, errstr,
                      errstr_size);
  if (ascii_iequals(suffix, "sessiondurationms"))
    return set_number(&ic->session_duration_ms, IC_DEFAULT_SESSION_DURATION_MS, 2147483647, name,
                      val, errstr, errstr_size);
  if (strcmp(suffix, "topic") == 0) {
    if (val && !*val)
      return reject(name, errstr, errstr_size);
    char *copy = ic_strdup(val ? val : IC_DEFAULT_TOPIC);
    if (!copy) {
      if (errstr && errstr_size > 0)
        ic_snprintf(errstr, errstr_size, "Out of memory for configuration property \"%s\"", name);
      return RD_KAFKA_CONF_INVALID;
    }
    ic_free(ic->topic);
    ic->topic = copy;
    return RD_KAFKA_CONF_OK;
  }
  if (strcmp(suffix, "icdebug") == 0) {
    ic->debug = (!val || ascii_iequals(val, "false")) ? 0 : 1;
    return RD_KAFKA_CONF_OK;
  }
  if (strcmp(suffix, "client.id") == 0) {
    memset(ic->client_id, 0, sizeof ic->client_id);
    if (val)
      strncpy(ic->client_id, val, sizeof ic->client_id - 1);
    return RD_KAFKA_CONF_OK;
  }

  // Any other suffix is a property of the monitoring producer alone, answered
  // by librdkafka itself; but the monitoring producer never loads plug-ins
  // (it would monitor itself, with a producer of its own).
  if (strncmp(suffix, "plugin.library.paths", 20) == 0) {
    if (errstr && errstr_size > 0)
      ic_snprintf(errstr, errstr_size,
                  "Configuration property \"%s\" refused: the monitoring producer loads no plug-ins",
                  name);
    return RD_KAFKA_CONF_INVALID;
  }
  if (!ic->mon_conf) {
    if (errstr && errstr_size > 0)
      ic_snprintf(errstr, errstr_size,
                  "Configuration property \"%s\" set after the monitoring producer was created",
                  name);
    return RD_KAFKA_CONF_INVALID;
  }
  return ic->api.rd_kafka_conf_set(ic->mon_conf, suffix, val, errstr, errstr_size);
}

// @locality thread that duplicates the client configuration
rd_kafka_resp_err_t on_conf_dup(rd_kafka_conf_t *new_conf, const rd_kafka_conf_t * /*old_conf*/,
                                size_t /*filter_cnt*/, const char ** /*filter*/,
                                void *ic_opaque) {
  conf_init0(new_conf, &static_cast<ic_config *>(ic_opaque)->api);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// @locality thread that destroys the client configuration (or the client)
rd_kafka_resp_err_t on_conf_destroy(void *ic_opaque) {
  auto *ic = static_cast<ic_config *>(ic_opaque);
  qvic *next;
  for (qvic *qi = ic->closed_instances; qi; qi = next) {
    next = qi->next_closed;
    // An instance still open here would mean its client outlived its own
    // configuration; keeping it is safer than freeing what may be in use.
    if (qi->closed)
      qvic_release_closed(qi);
  }
  if (ic->mon_conf)
    ic->api.rd_kafka_conf_destroy(ic->mon_conf);
  ic_free(ic->topic);
  ic_free(ic);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
