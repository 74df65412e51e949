#include "interceptor/ic_config.h"

#include "interceptor/qvic.h"
#include "platform/platform.h"

#include <atomic>
#include <cstring>

// Properties never copied onto the monitoring configuration: it must not
// load the plug-in, it carries none of the plug-in's own properties, and it
// is a plain producer (a transactional one refuses every record produced
// outside a transaction, and the monitoring producer begins none). Nor does
// it take the application's callbacks or opaque: librdkafka would call them
// for the monitoring producer, with its opaque (none), and some from the
// pass's poll. Left out of the copy, each keeps librdkafka's default. The
// default topic configuration's pointers are cleared by the instance.
const char *const IC_MON_CONF_FILTER[] = {
    "plugin.library.paths", "tessarine.telvane", "transactional.id",
    // Every callback and opaque that librdkafka's property table lists
    // ("see dedicated API"), but for data the producer needs to connect as
    // the client does (default_topic_conf; ssl_key, ssl_certificate, ssl_ca
    // and ssl_engine_callback_data, which a copy by value cannot take) and
    // the interceptors.
    "error_cb", "throttle_cb", "stats_cb", "log_cb", "background_event_cb", "socket_cb",
    "connect_cb", "closesocket_cb", "open_cb", "resolve_cb", "opaque", "ssl.certificate.verify_cb",
    "oauthbearer_token_refresh_cb", "consume_cb", "rebalance_cb", "offset_commit_cb", "dr_cb",
    "dr_msg_cb", "enabled_events"};
const size_t IC_MON_CONF_FILTER_CNT = sizeof IC_MON_CONF_FILTER / sizeof IC_MON_CONF_FILTER[0];

namespace {

// A client property that never reaches the monitoring configuration.
bool never_copied(const char *name) {
  return strncmp(name, "plugin.library.paths", 20) == 0 || strcmp(name, "transactional.id") == 0;
}

// librdkafka's rule for a duplicate's filter: an entry names every
// property whose name begins with it.
bool named_by(const char *name, size_t cnt, const char *const *filter) {
  for (size_t i = 0; i < cnt; i++)
    if (strncmp(name, filter[i], strlen(filter[i])) == 0)
      return true;
  return false;
}

// The producer properties the monitoring configuration starts with, until
// the client sets them itself.
constexpr const char *FORCED[][2] = {{"api.version.request", "true"},
                                     {"log_level", "3"},
                                     {"log.connection.close", "false"},
                                     {"queue.buffering.max.ms", "100"}};

// The value under name in a configuration dump (name, value, ...), or none.
const char *dumped(const char **kv, size_t n, const char *name) {
  for (size_t i = 0; i + 1 < n; i += 2)
    if (strcmp(kv[i], name) == 0)
      return kv[i + 1];
  return nullptr;
}

// Copies from's properties onto to by value, but those IC_MON_CONF_FILTER
// or filter names and those with librdkafka's default value (left unset, as
// they most likely were, so that librdkafka's choices that depend on whether
// a property was set stay the same), then a duplicate of from's default
// topic configuration. The copy starts from rd_kafka_conf_new(), not from
// rd_kafka_conf_dup_filter(): the latter runs the on_conf_dup of every
// plug-in loaded before this one, which attach their interceptors to the
// monitoring producer. That cannot be told beforehand: librdkafka offers no
// list of a configuration's interceptors, and stores plugin.library.paths
// only after every plug-in it names was loaded (conf_init sees the value
// before), so even a plug-in named before this one goes unseen. Hence
// always by value, which loses only what no property shows: objects set
// with rd_kafka_conf_set_ssl_cert() and rd_kafka_conf_set_engine_callback_data().
void copy_by_value(const rdk_api &api, rd_kafka_conf_t *to, const rd_kafka_conf_t *from,
                   size_t cnt, const char *const *filter) {
  auto *src = const_cast<rd_kafka_conf_t *>(from);  // a dump only reads it
  rd_kafka_conf_t *fresh = api.rd_kafka_conf_new();
  size_t n = 0, fn = 0;
  const char **kv = api.rd_kafka_conf_dump(src, &n);
  const char **fkv = fresh ? api.rd_kafka_conf_dump(fresh, &fn) : nullptr;
  for (size_t i = 0; kv && fkv && i + 1 < n; i += 2) {
    const char *def = dumped(fkv, fn, kv[i]);
    if (!kv[i + 1] || named_by(kv[i], IC_MON_CONF_FILTER_CNT, IC_MON_CONF_FILTER) ||
        named_by(kv[i], cnt, filter) || (def && strcmp(def, kv[i + 1]) == 0))
      continue;
    // Pointers are dumped as addresses, which librdkafka refuses to set.
    api.rd_kafka_conf_set(to, kv[i], kv[i + 1], nullptr, 0);
  }
  if (kv)
    api.rd_kafka_conf_dump_free(kv, n);
  if (fkv)
    api.rd_kafka_conf_dump_free(fkv, fn);
  if (fresh)
    api.rd_kafka_conf_destroy(fresh);
  if (named_by("default_topic_conf", cnt, filter))
    return;
  if (const rd_kafka_topic_conf_t *t = api.rd_kafka_conf_get_default_topic_conf(src))
    if (rd_kafka_topic_conf_t *copy = api.rd_kafka_topic_conf_dup(t))
      api.rd_kafka_conf_set_default_topic_conf(to, copy);
}

// What conf has under name, topic-level properties included, whole, on the
// heap in *out (none when librdkafka has no value for it). With make_topic,
// a topic-level property of a configuration without a default topic
// configuration reads librdkafka's default: setting any topic-level
// property creates one, and setting it with no value leaves the default.
// False when there was no memory for it.
[[nodiscard]] bool value_dup(const rdk_api &api, rd_kafka_conf_t *conf, const char *name,
                             char **out, bool make_topic = false) {
  *out = nullptr;
  for (int round = 0; round < 2; round++) {
    rd_kafka_topic_conf_t *tconf = api.rd_kafka_conf_get_default_topic_conf(conf);
    for (int level = 0; level < 2; level++) {
      size_t size = 0;
      rd_kafka_conf_res_t r =
          level == 0 ? api.rd_kafka_conf_get(conf, name, nullptr, &size)
          : tconf    ? api.rd_kafka_topic_conf_get(tconf, name, nullptr, &size)
                     : RD_KAFKA_CONF_UNKNOWN;
      if (r != RD_KAFKA_CONF_OK)
        continue;  // unknown at this level, or a string without a value
      auto *buf = static_cast<char *>(ic_malloc(size + 1));
      if (!buf)
        return false;
      size_t got = size + 1;
      r = level == 0 ? api.rd_kafka_conf_get(conf, name, buf, &got)
                     : api.rd_kafka_topic_conf_get(tconf, name, buf, &got);
      if (r != RD_KAFKA_CONF_OK || got > size + 1) {
        ic_free(buf);
        return true;
      }
      buf[size] = '\0';
      *out = buf;
      return true;
    }
    if (!make_topic || tconf)
      return true;
    api.rd_kafka_conf_set(conf, name, nullptr, nullptr, 0);
  }
  return true;
}

bool same_text(const char *a, const char *b) {
  return a == b || (a && b && strcmp(a, b) == 0);
}

void override_free(ic_override *o) {
  ic_free(o->name);
  ic_free(o->value);
  ic_free(o->replay_value);
  ic_free(o);
}

// What conf has under name, topic-level properties included; false when
// librdkafka does not say (unknown, or too long for the buffer).
bool conf_value(const rdk_api &api, const rd_kafka_conf_t *conf, const char *name, char *buf,
                size_t size) {
  size_t n = size;
  if (api.rd_kafka_conf_get(conf, name, buf, &n) == RD_KAFKA_CONF_OK)
    return true;
  const rd_kafka_topic_conf_t *tconf =
      api.rd_kafka_conf_get_default_topic_conf(const_cast<rd_kafka_conf_t *>(conf));
  n = size;
  return tconf && api.rd_kafka_topic_conf_get(tconf, name, buf, &n) == RD_KAFKA_CONF_OK;
}

ic_override *override_find(ic_config *ic, const char *name) {
  for (ic_override *o = ic->overrides; o; o = o->next)
    if (strcmp(o->name, name) == 0)
      return o;
  return nullptr;
}

// Records that the plug-in set name=val on the monitoring configuration
// (with no value: the override is gone), forced or as the monitoring-only
// property tessarine.telvane.<name>. Without memory to record it the
// setting still holds; only a duplicate may then lose it.
void override_set(ic_config *ic, const char *name, const char *val, bool forced) {
  for (ic_override **at = &ic->overrides; *at; at = &(*at)->next) {
    if (strcmp((*at)->name, name) == 0) {
      // The same again (so librdkafka replays it onto a duplicate): in
      // force once more, and what the entry knows of the replay is kept.
      if (val && strcmp((*at)->value, val) == 0) {
        (*at)->superseded = false;
        (*at)->forced = forced;
        return;
      }
      ic_override *o = *at;
      *at = o->next;
      override_free(o);
      break;
    }
  }
  if (!val)
    return;
  auto *o = static_cast<ic_override *>(ic_calloc(1, sizeof(ic_override)));
  if (!o)
    return;
  o->name = ic_strdup(name);
  o->value = ic_strdup(val);
  o->forced = forced;
  if (!o->name || !o->value) {
    override_free(o);
    return;
  }
  o->next = ic->overrides;
  ic->overrides = o;
  // An earlier one of the same property (or an alias) is superseded.
  char now[512];
  for (ic_override *e = o->next; e; e = e->next)
    if (!e->superseded && conf_value(ic->api, ic->mon_conf, e->name, now, sizeof now) &&
        strcmp(now, e->value) != 0)
      e->superseded = true;
}

// A monitoring-only property arriving on a duplicate as librdkafka replays
// the original's: true when it must not be applied, because on the original
// a later client property superseded it.
bool override_replay_swallowed(ic_config *ic, const char *name, const char *val) {
  ic_override *o = override_find(ic, name);
  if (!o || !o->replay_pending || !val || strcmp(o->value, val) != 0)
    return false;
  o->replay_pending = false;
  return o->superseded;
}

// After the client's property name=val was copied onto the monitoring
// configuration: an override whose value it changed (the same property, or
// an alias of it) is superseded, as by any later setting; but on a
// duplicate, librdkafka's replay of the original client's value is put
// right again.
void overrides_after_copy(ic_config *ic, const char *val) {
  char now[512];
  for (ic_override *o = ic->overrides; o; o = o->next) {
    if (o->superseded || !conf_value(ic->api, ic->mon_conf, o->name, now, sizeof now) ||
        strcmp(now, o->value) == 0)
      continue;
    if (o->replay_value && val && strcmp(val, o->replay_value) == 0) {
      ic->api.rd_kafka_conf_set(ic->mon_conf, o->name, o->value, nullptr, 0);
      ic_free(o->replay_value);
      o->replay_value = nullptr;
      continue;
    }
    o->superseded = true;
  }
}

// Sets one of the producer properties the monitoring configuration starts
// with, as an override the client may supersede.
void force(ic_config *ic, const char *name, const char *val) {
  ic->api.rd_kafka_conf_set(ic->mon_conf, name, val, nullptr, 0);
  override_set(ic, name, val, true);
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

// Whether the line saying what name=val was read as is due: not when the
// line before it said the same. librdkafka replays a property onto every
// duplicate of its configuration (the C++ API duplicates one to make each
// client), which would say it again.
bool number_line_due(const char *name, const char *val) {
  static std::atomic<uint64_t> last{0};
  uint64_t h = 1469598103934665603u;  // FNV-1a over name, a NUL and val
  for (const char *p : {name, "", val})
    for (const char *c = p;; c++) {
      h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211u;
      if (!*c)
        break;
    }
  return last.exchange(h, std::memory_order_relaxed) != h;
}

// Sets one of the two numeric keys; an absent value restores the default.
rd_kafka_conf_res_t set_number(int32_t *field, int32_t def, int64_t hi, const char *name,
                               const char *val, char *errstr, size_t errstr_size) {
  if (!val) {
    *field = def;
    return RD_KAFKA_CONF_OK;
  }
  int64_t v;
  const char *rest;
  if (!ic_parse_whole(val, 1, hi, &v, &rest))
    return reject(name, errstr, errstr_size);
  // The number rule ignores what follows the digits, so "5s" is 5 ms: said
  // once, so that a unit the rule does not know is seen.
  if (*rest && number_line_due(name, val))
    diag_log(nullptr, 0,
             "Configuration property \"%s\": value \"%.64s\" read as %lld, the text \"%.64s\" "
             "after the number is ignored",
             name, val, static_cast<long long>(v), rest);
  *field = static_cast<int32_t>(v);
  return RD_KAFKA_CONF_OK;
}

// Sets an extension switch, written as librdkafka's own boolean properties
// are (true, t, false, f in any letter case, 1, 0); an absent value restores
// the default, off.
rd_kafka_conf_res_t set_switch(int32_t *field, const char *name, const char *val, char *errstr,
                               size_t errstr_size) {
  if (!val || ic_ascii_iequals(val, "false") || ic_ascii_iequals(val, "f") || strcmp(val, "0") == 0)
    *field = 0;
  else if (ic_ascii_iequals(val, "true") || ic_ascii_iequals(val, "t") || strcmp(val, "1") == 0)
    *field = 1;
  else
    return reject(name, errstr, errstr_size);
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

// Whether the filter names the plug-in property tessarine.telvane.<suffix>.
bool names_plugin_property(const char *suffix, size_t cnt, const char *const *filter) {
  for (size_t i = 0; i < cnt; i++) {
    size_t len = strlen(filter[i]);
    if (len <= IC_PREFIX_LEN ? strncmp(filter[i], IC_PREFIX, len) == 0
                             : strncmp(filter[i], IC_PREFIX, IC_PREFIX_LEN) == 0 &&
                                   strncmp(suffix, filter[i] + IC_PREFIX_LEN, len - IC_PREFIX_LEN) == 0)
      return true;
  }
  return false;
}

// Sets name on mon back to what base has under it (the duplicate client's
// own value, a forced one, or librdkafka's default). Left as it is when
// there is no memory to compare.
void restore(const rdk_api &api, rd_kafka_conf_t *mon, rd_kafka_conf_t *base, const char *name) {
  char *want = nullptr, *now = nullptr;
  if (value_dup(api, base, name, &want, true) && value_dup(api, mon, name, &now) &&
      !same_text(want, now))
    api.rd_kafka_conf_set(mon, name, want, nullptr, 0);
  ic_free(want);
  ic_free(now);
}

// Takes from a duplicate's monitoring configuration (the original's, copied)
// what the host's filter takes from the duplicate: the client properties it
// names and the monitoring-only overrides it names, each set back to what
// base gives. An override the filter leaves whose property that changed is
// in force again (the setting above it is gone), but a forced one that the
// client had superseded.
void take_away(ic_config *ic, const ic_config *from, const rd_kafka_conf_t *from_conf,
               rd_kafka_conf_t *base, size_t cnt, const char *const *filter) {
  const rdk_api &api = ic->api;
  rd_kafka_conf_t *mon = ic->mon_conf;
  size_t k = 0;
  for (ic_override *o = ic->overrides; o; o = o->next)
    k++;
  // Newest first, as the list holds them, each with its property's value.
  auto **list = static_cast<ic_override **>(ic_calloc(k + 1, sizeof(ic_override *)));
  auto **before = static_cast<char **>(ic_calloc(k + 1, sizeof(char *)));
  if (!list || !before) {
    ic_free(list);
    ic_free(before);
    return;
  }
  size_t i = 0;
  for (ic_override *o = ic->overrides; o; o = o->next, i++) {
    list[i] = o;
    if (!value_dup(api, mon, o->name, &before[i]))
      list[i] = nullptr;  // unknown what it was: left alone
  }

  for (const ic_override *o = from->overrides; o; o = o->next)
    if (!o->forced && !o->superseded && names_plugin_property(o->name, cnt, filter))
      restore(api, mon, base, o->name);
  size_t n = 0;
  const char **kv = api.rd_kafka_conf_dump(const_cast<rd_kafka_conf_t *>(from_conf), &n);
  for (size_t j = 0; kv && j + 1 < n; j += 2)
    if (named_by(kv[j], cnt, filter) &&
        !named_by(kv[j], IC_MON_CONF_FILTER_CNT, IC_MON_CONF_FILTER))
      restore(api, mon, base, kv[j]);
  if (kv)
    api.rd_kafka_conf_dump_free(kv, n);
  rd_kafka_topic_conf_t *tconf = api.rd_kafka_conf_get_default_topic_conf(mon);
  if (tconf && named_by("default_topic_conf", cnt, filter)) {
    kv = api.rd_kafka_topic_conf_dump(tconf, &n);
    for (size_t j = 0; kv && j + 1 < n; j += 2)
      restore(api, mon, base, kv[j]);
    if (kv)
      api.rd_kafka_conf_dump_free(kv, n);
  }

  // Oldest first, so that a newer override of the same property wins.
  for (i = k; i-- > 0;) {
    ic_override *o = list[i];
    char *now = nullptr;
    if (o && value_dup(api, mon, o->name, &now)) {
      if (!same_text(now, before[i]) && !(o->forced && o->superseded)) {
        api.rd_kafka_conf_set(mon, o->name, o->value, nullptr, 0);
        o->superseded = false;
      } else if (o->superseded && same_text(now, o->value)) {
        o->superseded = false;
      }
    }
    ic_free(now);
    ic_free(before[i]);
  }
  ic_free(list);
  ic_free(before);
}

}  // namespace

void (*ic_config_observer)(rd_kafka_conf_t *conf, ic_config *ic) = nullptr;

void ic_config_drop_overrides(ic_config *ic) {
  while (ic_override *o = ic->overrides) {
    ic->overrides = o->next;
    override_free(o);
  }
}

void ic_config_copy_settings(ic_config *ic, const ic_config *from, const rd_kafka_conf_t *from_conf,
                             size_t filter_cnt, const char *const *filter) {
  // librdkafka copies a configuration's properties onto its duplicate
  // without this plug-in, and replays the plug-in's own properties before
  // the client's: a monitoring configuration made afresh would lose the
  // topic-level properties and monitoring-only overrides. The original's,
  // duplicated, is the one the application built; it carries no
  // interceptor, so duplicating it runs none. The plug-in's own settings
  // are not copied: librdkafka's replay brings them, but for those the
  // host's filter names.
  bool copied = false;
  if (from->mon_conf) {
    rd_kafka_conf_t *copy = ic->api.rd_kafka_conf_dup(from->mon_conf);
    if (copy) {
      if (ic->mon_conf)
        ic->api.rd_kafka_conf_destroy(ic->mon_conf);
      ic->mon_conf = copy;
      copied = true;
    }
  }
  // With a filter: what the duplicate's client gets of the original's
  // properties (none that the filter names), over the forced ones.
  rd_kafka_conf_t *base = filter_cnt > 0 ? ic->api.rd_kafka_conf_new() : nullptr;
  if (base) {
    for (const auto &f : FORCED)
      ic->api.rd_kafka_conf_set(base, f[0], f[1], nullptr, 0);
    copy_by_value(ic->api, base, from_conf, filter_cnt, filter);
  }
  // The overrides as they are, each waiting for librdkafka's replay, but
  // none whose monitoring-only property the filter names.
  ic_config_drop_overrides(ic);
  ic_override **tail = &ic->overrides;
  for (const ic_override *o = from->overrides; o; o = o->next) {
    if (!o->forced && names_plugin_property(o->name, filter_cnt, filter))
      continue;
    auto *c = static_cast<ic_override *>(ic_calloc(1, sizeof(ic_override)));
    if (!c)
      break;
    c->name = ic_strdup(o->name);
    c->value = ic_strdup(o->value);
    c->forced = o->forced;
    c->superseded = o->superseded;
    c->replay_pending = true;
    if (!c->name || !c->value) {
      override_free(c);
      break;
    }
    *tail = c;
    tail = &c->next;
  }
  if (base && copied)
    take_away(ic, from, from_conf, base, filter_cnt, filter);
  // An override in force also waits for the replay of the client's value
  // under the same name, when that reaches the duplicate.
  for (ic_override *o = ic->overrides; o; o = o->next) {
    char *client = nullptr, *kept = nullptr;
    if (!o->superseded && value_dup(ic->api, const_cast<rd_kafka_conf_t *>(from_conf), o->name, &client) &&
        client && (!base || (value_dup(ic->api, base, o->name, &kept, true) && same_text(kept, client)))) {
      o->replay_value = client;
      client = nullptr;
    }
    ic_free(client);
    ic_free(kept);
  }
  if (base)
    ic->api.rd_kafka_conf_destroy(base);
}

bool ic_parse_whole(const char *s, int64_t lo, int64_t hi, int64_t *out, const char **end) {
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
  if (end)
    *end = s;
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
  ic->mon_conf = ic->api.rd_kafka_conf_new();
  if (ic->mon_conf) {
    copy_by_value(ic->api, ic->mon_conf, conf, 0, nullptr);
    for (const auto &f : FORCED)
      force(ic, f[0], f[1]);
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
#ifdef _WIN32
  rdk_api_keep_loaded();
#endif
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
    diag_log(nullptr, 0,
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

  // librdkafka unloads the plug-in from this configuration right after this
  // call, whatever the new value, and loads what that names; if it names
  // the plug-in again, conf_init's question brings the record back.
  if (strcmp(name, "plugin.library.paths") == 0)
    ic->unloaded = true;

  if (strncmp(name, IC_PREFIX, IC_PREFIX_LEN) != 0) {
    // The client's own property follows onto the monitoring configuration,
    // except a later plugin.library.paths: the monitoring producer must never
    // load the plug-in. Once an instance has taken the monitoring
    // configuration there is nothing left to copy onto.
    if (ic->mon_conf && !never_copied(name) &&
        ic->api.rd_kafka_conf_set(ic->mon_conf, name, val, nullptr, 0) == RD_KAFKA_CONF_OK &&
        ic->overrides)
      overrides_after_copy(ic, val);
    return RD_KAFKA_CONF_UNKNOWN;
  }

  if (is_probe(name, val, errstr, errstr_size)) {
    // Asked by a copy of the plug-in loaded for this configuration (again):
    // an unloaded record is back, with the settings it had, and the client
    // properties set meanwhile on its monitoring configuration.
    ic->unloaded = false;
    probe_identity(errstr, errstr_size);
    return RD_KAFKA_CONF_INVALID;
  }
  // Unloaded: the plug-in's properties are unknown, as without it.
  if (ic->unloaded)
    return RD_KAFKA_CONF_UNKNOWN;
  const char *suffix = name + IC_PREFIX_LEN;
  if (ic_ascii_iequals(suffix, "publishms"))
    return set_number(&ic->publish_ms, IC_DEFAULT_PUBLISH_MS, 86400000, name, val, errstr,
                      errstr_size);
  if (ic_ascii_iequals(suffix, "sessiondurationms"))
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
    ic->debug = (!val || ic_ascii_iequals(val, "false")) ? 0 : 1;
    return RD_KAFKA_CONF_OK;
  }
  if (strcmp(suffix, "histogram") == 0)
    return set_switch(&ic->histogram, name, val, errstr, errstr_size);
  if (strcmp(suffix, "client.id") == 0) {
    memset(ic->client_id, 0, sizeof ic->client_id);
    if (val)
      strncpy(ic->client_id, val, sizeof ic->client_id - 1);
    return RD_KAFKA_CONF_OK;
  }

  // Any other suffix is a property of the monitoring producer alone, answered
  // by librdkafka itself; but the monitoring producer never loads plug-ins
  // (it would monitor itself, with a producer of its own) and is never
  // transactional.
  if (never_copied(suffix)) {
    if (errstr && errstr_size > 0)
      ic_snprintf(errstr, errstr_size,
                  "Configuration property \"%s\" refused: the monitoring producer %s", name,
                  strcmp(suffix, "transactional.id") == 0 ? "is a plain producer"
                                                          : "loads no plug-ins");
    return RD_KAFKA_CONF_INVALID;
  }
  if (!ic->mon_conf) {
    if (errstr && errstr_size > 0)
      ic_snprintf(errstr, errstr_size,
                  "Configuration property \"%s\" set after the monitoring producer was created",
                  name);
    return RD_KAFKA_CONF_INVALID;
  }
  if (override_replay_swallowed(ic, suffix, val))
    return RD_KAFKA_CONF_OK;
  rd_kafka_conf_res_t r = ic->api.rd_kafka_conf_set(ic->mon_conf, suffix, val, errstr, errstr_size);
  if (r == RD_KAFKA_CONF_OK)
    override_set(ic, suffix, val, false);
  return r;
}

// @locality thread that duplicates the client configuration
rd_kafka_resp_err_t on_conf_dup(rd_kafka_conf_t *new_conf, const rd_kafka_conf_t *old_conf,
                                size_t filter_cnt, const char **filter, void *ic_opaque) {
  auto *old = static_cast<ic_config *>(ic_opaque);
  // A duplicate that does not load the plug-in (the host's filter leaves
  // out plugin.library.paths, or librdkafka unloaded it from the original)
  // is not monitored, as the host asked: nothing of the plug-in is attached
  // to it, so nothing of it runs for the duplicate or its clients.
  if (old->unloaded || named_by("plugin.library.paths", filter_cnt, filter))
    return RD_KAFKA_RESP_ERR_NO_ERROR;
  ic_config *ic = conf_init0(new_conf, &old->api);
  if (ic)
    ic_config_copy_settings(ic, old, old_conf, filter_cnt, filter);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// @locality thread that calls rd_kafka_new() for the client
rd_kafka_resp_err_t on_new(rd_kafka_t *rk, const rd_kafka_conf_t * /*conf*/, void *ic_opaque,
                           char * /*errstr*/, size_t /*errstr_size*/) {
  auto *ic = static_cast<ic_config *>(ic_opaque);
  if (!ic->unloaded)
    qvic_new(rk, ic);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// @locality thread that destroys the client configuration (or the client)
rd_kafka_resp_err_t on_conf_destroy(void *ic_opaque) {
  auto *ic = static_cast<ic_config *>(ic_opaque);
  qvic *next;
  for (qvic *qi = ic->closed_instances; qi; qi = next) {
    next = qi->next_closed;
    qvic_configuration_destroyed(qi);
  }
  if (ic->mon_conf)
    ic->api.rd_kafka_conf_destroy(ic->mon_conf);
  ic_config_drop_overrides(ic);
  ic_free(ic->topic);
  ic_free(ic);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
