/*
 * Turns raw monitoring records into a running model. Decoding checks a marker byte and parses the
 * protobuf message behind it; a usable message then updates its session, its client's series and
 * the produced or consumed side of its topic-partition, per window and in total. A record without
 * messages stops after the session part. Sums saturate, so extreme figures cannot wrap.
 */
#include "tools/reader/monrec.h"

namespace reader {

decoded decode_record(const void *data, size_t len) {
  decoded d;
  const auto *p = static_cast<const uint8_t *>(data);
  if (!p || len == 0) {
    d.bad_kind = "empty";
  } else if (p[0] != 0x7F) {
    d.bad_kind = "lead_byte";
  } else if (len - 1 > static_cast<size_t>(INT32_MAX) ||
             !d.m.ParseFromArray(p + 1, static_cast<int>(len - 1))) {
    d.bad_kind = "decode";
  } else {
    d.ok = true;
  }
  return d;
}

void latency::add(const monitoring::MonitoringMessage &m) {
  if (m.count() <= 0)
    return;
  count = sat_add(count, m.count());
  sum = sat_add(sum, m.latency_sum());
  min = std::min(min, m.latency_min());
  max = std::max(max, m.latency_max());
}

bool session_info::ended() const {
  if (partitions.empty())
    return false;
  for (const auto &[tp, s] : partitions)
    if (!s.end_on_max)
      return false;
  return true;
}

int64_t session_info::gaps() const {
  int64_t g = 0;
  for (const auto &[tp, s] : partitions)
    g = sat_add(g, s.gaps());
  return g;
}

const bad_record *model::add(const void *data, size_t len, const source &where) {
  decoded d = decode_record(data, len);
  if (d.ok) {
    add(d.m);
    return nullptr;
  }
  // The post-increment lets just the first record of a kind through: it is stored with its source
  // and returned for reporting. Later ones raise the count and return null, the same answer as for
  // a good record.
  if (bad_counts[d.bad_kind]++ > 0)
    return nullptr;
  bad_record &b = bad_first[d.bad_kind];
  b.kind = d.bad_kind;
  b.where = where;
  return &b;
}

void model::add(const monitoring::MonitoringMessage &m) {
  records++;
  tp_key tp{m.topic(), m.partition()};
  bool producer = m.client_type() == 1;

  auto key = std::make_pair(m.client_id(), m.session_id());
  auto [it, fresh] = sessions.try_emplace(key);
  session_info &s = it->second;
  if (fresh) {
    session_order.push_back(key);
    s.client_id = m.client_id();
    s.session_id = m.session_id();
    s.group_id = m.group_id();
    s.client_type = m.client_type();
  }
  s.records++;
  s.first_ts = std::min(s.first_ts, m.timestamp());
  s.last_ts = std::max(s.last_ts, m.timestamp());
  partition_seq &ps = s.partitions[tp];
  ps.seen.insert(m.sequence());
  // The end flag belongs to the highest sequence so far, so late records cannot undo it: an end
  // mark on 7 survives a 5 arriving afterwards, while an 8 without one clears it.
  if (m.sequence() > ps.max_seq) {
    ps.max_seq = m.sequence();
    ps.end_on_max = m.session_end();
  } else if (m.sequence() == ps.max_seq) {
    ps.end_on_max = ps.end_on_max || m.session_end();
  }

  if (m.record_kind() == 2 || m.count() == 0) {
    empty_records++;
    return;
  }
  clients[{m.client_type(), m.client_id(), m.group_id(), m.topic(), m.partition()}].add(m);
  exchange &w = windows[tp][m.window()];
  exchange &t = totals[tp];
  if (producer) {
    w.produced.add(m);
    t.produced.add(m);
    if (m.window() < BROKER_STAMP_LIMIT_MS)
      producer_broker_stamped = true;
  } else {
    w.consumed[m.group_id()].add(m);
    t.consumed[m.group_id()].add(m);
  }
}

}  // namespace reader
