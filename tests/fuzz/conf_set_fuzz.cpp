// Fuzz target: on_conf_set with arbitrary names and values. It must never
// crash, its invariants must hold after every call, and a rejected value
// must leave the previous setting as it was.
// Input: byte 0 flags (1: name gets the plug-in prefix, 2: value absent,
// 4: prefix in other letter case), then the name up to the first 0x00, then
// the value.
#include "interceptor/ic_config.h"
#include "support/linked_api.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rd_kafka_conf_t *conf = [] {
    rd_kafka_conf_t *c = rd_kafka_conf_new();
    rd_kafka_conf_set(c, "log_level", "0", nullptr, 0);
    return c;
  }();
  static ic_config *ic = conf_init0(conf, linked_api());
  if (!ic || size == 0)
    return 0;

  uint8_t flags = data[0];
  const char *rest = reinterpret_cast<const char *>(data + 1);
  size_t len = size - 1;
  const char *nul = static_cast<const char *>(memchr(rest, 0, len));
  std::string name = (flags & 4) ? "Tessarine.Telvane." : (flags & 1) ? IC_PREFIX : "";
  name.append(rest, nul ? static_cast<size_t>(nul - rest) : len);
  std::string value = nul ? std::string(nul + 1, len - static_cast<size_t>(nul - rest) - 1) : "";
  const char *val = (flags & 2) ? nullptr : value.c_str();

  int32_t publish = ic->publish_ms, session = ic->session_duration_ms, debug = ic->debug;
  std::string topic = ic->topic, client_id = ic->client_id;
  char errstr[256];
  memset(errstr, 0x5A, sizeof errstr);
  rd_kafka_conf_res_t r = on_conf_set(conf, name.c_str(), val, errstr, sizeof errstr, ic);

  if (!ic->topic || !*ic->topic)
    abort();
  if (ic->publish_ms < 1 || ic->publish_ms > 86400000)
    abort();
  if (ic->session_duration_ms < 1)
    abort();
  if (ic->debug != 0 && ic->debug != 1)
    abort();
  if (memchr(ic->client_id, 0, sizeof ic->client_id) == nullptr)
    abort();
  if (r == RD_KAFKA_CONF_INVALID) {
    if (ic->publish_ms != publish || ic->session_duration_ms != session || ic->debug != debug ||
        topic != ic->topic || client_id != ic->client_id)
      abort();
    if (memchr(errstr, 0, sizeof errstr) == nullptr)
      abort();  // the message is always terminated inside the buffer
  }
  return 0;
}
