// A hand-built instance for unit tests: everything a pass and recording
// touch, a real (unconnected) monitoring producer, and records captured
// through the produce seam instead of being sent.
#pragma once

#include "cpp/monitoring.pb.h"
#include "support/hand_qvic.h"
#include "support/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct captured_record {
  std::vector<uint8_t> bytes;  // as produced, lead byte included
  monitoring::MonitoringMessage msg;
  std::vector<uint32_t> tags;
  bool has(uint32_t tag) const {
    for (uint32_t t : tags)
      if (t == tag)
        return true;
    return false;
  }
};

inline std::vector<captured_record> captured;
inline int produce_result = 0;

inline int capture_produce(publisher *, const uint8_t *payload, size_t len) {
  captured_record r;
  r.bytes.assign(payload, payload + len);
  EXPECT_GE(len, 1u);
  EXPECT_EQ(payload[0], 0x7F);
  bool ok = false;
  r.tags = wire_tags(payload + 1, len - 1, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(r.msg.ParseFromArray(payload + 1, static_cast<int>(len - 1)));
  captured.push_back(std::move(r));
  return produce_result;
}

struct test_qvic {
  qvic *qi;

  explicit test_qvic(int client_type, int32_t publish_ms = 15000, const char *group = nullptr)
      : qi(hand_qvic_new(client_type, publish_ms, group)) {
    captured.clear();
    produce_result = 0;
    publish_produce_observer = capture_produce;
  }
  ~test_qvic() {
    publish_produce_observer = nullptr;
    hand_qvic_free(qi);
  }
  // Avoids asking a client for its cluster id.
  void know_cluster(const char *id) { qi->cluster_id = strdup(id); }
  tp *entry(const char *topic, int32_t partition) {
    return tp_get(&qi->tpmap, topic, partition, qi->publish_ms);
  }
  // One message into the window of ts, as recording does.
  void add(tp *e, int64_t ts, int64_t size = 10) {
    tp_record(e, {ts, size, 0, 0}, {qi->publish_ms, false, &qi->logs});
  }
  void pass() {
    mtx_lock(&qi->lock);
    qvic_send_metrics(qi);
    mtx_unlock(&qi->lock);
  }
};
