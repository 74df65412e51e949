#include "proto/pb_glue.h"

#include <cstring>

void monitoring_message_init(MonitoringMessage *msg) {
  memset(msg, 0, sizeof *msg);
  msg->latency_min = 2147483647;
}

void string_encode_callback(pb_callback_t *slot, const char *str) {
  slot->funcs.encode = write_string;
  slot->arg = const_cast<char *>(str);
}

bool write_string(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
  const auto *str = static_cast<const char *>(*arg);
  if (!str)
    return true;
  if (!pb_encode_tag_for_field(stream, field))
    return false;
  return pb_encode_string(stream, reinterpret_cast<const pb_byte_t *>(str), strlen(str));
}
