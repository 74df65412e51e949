// The key a record carries when its client places records by the
// topic-partition they describe (tessarine.telvane.key=topic-partition):
// the topic's bytes, one NUL, then the partition in decimal ASCII digits
// ("-" first for a negative one), no terminator. Kafka topic names are
// [a-zA-Z0-9._-], so the NUL cannot be part of one and every key names one
// topic-partition. The monitoring producer's partitioner hashes the key,
// so every record of a topic-partition lands on one partition of the
// monitoring topic, whichever client sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The longest topic name Kafka takes, and a partition's digits: at most
// 11 bytes ("-2147483648"); so a key of a Kafka topic-partition takes at
// most RECORD_KEY_MAX bytes.
inline constexpr size_t RECORD_KEY_TOPIC_MAX = 249;
inline constexpr size_t RECORD_KEY_PARTITION_MAX = 11;
inline constexpr size_t RECORD_KEY_MAX = RECORD_KEY_TOPIC_MAX + 1 + RECORD_KEY_PARTITION_MAX;

// Writes the key of (topic, partition) to out when it holds the whole key,
// which cap = strlen(topic) + 1 + RECORD_KEY_PARTITION_MAX always does;
// gives back the key's length either way (nothing is written when it does
// not fit).
inline size_t record_key(char *out, size_t cap, const char *topic, int32_t partition) {
  char digits[RECORD_KEY_PARTITION_MAX];
  size_t n = 0;
  // Digits from the last, as an unsigned magnitude (the least int32 has no
  // positive counterpart).
  uint32_t v = partition < 0 ? 0u - static_cast<uint32_t>(partition) : static_cast<uint32_t>(partition);
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (partition < 0)
    digits[sizeof digits - 1 - n++] = '-';
  const size_t topic_len = strlen(topic);
  const size_t len = topic_len + 1 + n;
  if (len > cap)
    return len;
  memcpy(out, topic, topic_len);
  out[topic_len] = '\0';
  memcpy(out + topic_len + 1, digits + sizeof digits - n, n);
  return len;
}
