/*
 * Fills a table of librdkafka function pointers through a caller-supplied lookup, then checks the
 * version through that same table. Either failure returns false with one message in the caller's
 * buffer.
 */
#include "interceptor/rdkapi.h"

#include "platform/platform.h"

#include <cstring>

namespace {

void fail(char *errstr, size_t errstr_size, const char *fmt, const char *a, const char *b,
          const char *c) IC_PRINTF(3, 0);

void fail(char *errstr, size_t errstr_size, const char *fmt, const char *a, const char *b,
          const char *c) {
  // A caller may pass no buffer and still gets the false result.
  if (errstr && errstr_size > 0)
    ic_snprintf(errstr, errstr_size, fmt, a, b, c);
}

}  // namespace

bool rdk_api_fill(rdk_api *api, rdk_api_lookup lookup, void *ctx, const char *where,
                  char *errstr, size_t errstr_size) {
  memset(api, 0, sizeof *api);
  const char *first_missing = nullptr;
  int missing = 0;
#define RDK_API_LOOKUP(f)                                           \
  if (!(api->f = reinterpret_cast<decltype(api->f)>(lookup(ctx, #f)))) { \
    if (!first_missing)                                             \
      first_missing = #f;                                           \
    missing++;                                                      \
  }
  // A miss doesn't end the pass, so the message can give the first missing name and the total.
  RDK_API_FUNCTIONS(RDK_API_LOOKUP)
#undef RDK_API_LOOKUP

  if (missing) {
    // Stays empty for a single miss; with three, the text reads " and 2 more librdkafka
    // functions".
    char more[48] = "";
    if (missing > 1)
      ic_snprintf(more, sizeof more, " and %d more librdkafka functions", missing - 1);
    fail(errstr, errstr_size,
         "telvane: %s%s not found in the librdkafka that loads the plug-in (%s); a host that "
         "links librdkafka statically must export its symbols (link it with -rdynamic)",
         first_missing, more, where);
    return false;
  }

  // Calls through the table, so it must follow the missing check. The shift drops the pre-release
  // byte: 0x020002ff becomes 0x020002.
  if ((api->rd_kafka_version() >> 8) < RDK_API_MIN_VERSION) {
    fail(errstr, errstr_size, "telvane: librdkafka %s (%s) is older than %s, the oldest supported",
         api->rd_kafka_version_str(), where, "2.0.2");
    return false;
  }
  return true;
}
