// Encoding glue around nanopb for the monitoring record.
#pragma once

#include "nanopb/monitoring.pb.h"
#include "proto/histogram.h"

#include <pb_encode.h>

using MonitoringMessage = monitoring_MonitoringMessage;

// Lead byte in front of every encoded record on the monitoring topic.
inline constexpr unsigned char MONITORING_LEAD_BYTE = 0x7F;

// Zeroes every member and sets latency_min to 2147483647, so that the first
// latency recorded becomes the minimum.
void monitoring_message_init(MonitoringMessage *msg);

// Binds a string field to str (not copied; none leaves the field absent).
void string_encode_callback(pb_callback_t *slot, const char *str);

// Binds the window's latency histogram to msg: the scheme, the first bucket
// counted and the packed counts up to the last one counted (h is not
// copied, and must stay until msg is encoded). A histogram that counted
// nothing leaves the fields absent.
void histogram_encode_callback(MonitoringMessage *msg, const histogram_counts *h);

// Encode function of every string field.
bool write_string(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg);
