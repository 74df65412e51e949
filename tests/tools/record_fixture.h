// A producer's window record of one topic-partition, by sequence number: the
// fixture of the model's and the views' tests.
#pragma once

#include "cpp/monitoring.pb.h"

#include <cstdint>
#include <string>

inline monitoring::MonitoringMessage producer_record(const std::string &client, const std::string &topic,
                                                     int64_t sequence, bool end) {
  monitoring::MonitoringMessage m;
  m.set_client_type(1);
  m.set_client_id(client);
  m.set_session_id(std::string(32, 'a'));
  m.set_topic(topic);
  m.set_partition(0);
  m.set_sequence(sequence);
  m.set_session_end(end);
  m.set_window(1700000000000);
  m.set_timestamp(1700000000500);
  m.set_count(3);
  m.set_size(30);
  return m;
}
