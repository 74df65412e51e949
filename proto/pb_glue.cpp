/*
 * Prepares a nanopb message for encoding and supplies the callbacks that nanopb runs while it
 * encodes. Binding a string or a histogram stores just a function and a pointer, so the data is
 * read at encode time. monitoring_message_init has to come first, since zeroing the struct would
 * wipe earlier bindings.
 */
#include "proto/pb_glue.h"

#include <cstring>

namespace {

// The counted range of h: first and last bucket with a count; false when
// there is none.
bool counted_range(const histogram_counts *h, uint32_t *lo, uint32_t *hi) {
  if (!h)
    return false;
  uint32_t a = 0, b = h->n;
  while (a < b && h->counts[a] == 0)
    a++;
  while (b > a && h->counts[b - 1] == 0)
    b--;
  if (a == b)
    return false;
  *lo = a;
  *hi = b - 1;
  return true;
}

bool write_counts(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
  const auto *h = static_cast<const histogram_counts *>(*arg);
  uint32_t lo, hi;
  if (!counted_range(h, &lo, &hi))
    return true;
  // Packed: one length-delimited field holding every varint.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  // The length stands before the counts on the wire, so a first pass over a stream that only
  // counts bytes finds it.
  for (uint32_t i = lo; i <= hi; i++)
    if (!pb_encode_varint(&sizing, h->counts[i]))
      return false;
  if (!pb_encode_tag(stream, PB_WT_STRING, field->tag) ||
      !pb_encode_varint(stream, sizing.bytes_written))
    return false;
  for (uint32_t i = lo; i <= hi; i++)
    if (!pb_encode_varint(stream, h->counts[i]))
      return false;
  return true;
}

}  // namespace

void histogram_encode_callback(MonitoringMessage *msg, const histogram_counts *h) {
  uint32_t lo, hi;
  if (!counted_range(h, &lo, &hi))
    return;
  msg->latency_hist_scheme = LATHIST_SCHEME;
  // Skipped leading zeros move the start: with first 10 and counts 0, 0, 5, 0, 7, 0, this is 12
  // and write_counts sends 5, 0, 7. The inner zero stays, since a count's place gives its bucket.
  msg->latency_hist_first = h->first + lo;
  msg->latency_hist_counts.funcs.encode = write_counts;
  msg->latency_hist_counts.arg = const_cast<histogram_counts *>(h);
}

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
