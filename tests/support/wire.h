// Reads the tag numbers of a protobuf encoding, in order, so tests can see
// which fields are present on the wire (proto3 decoders cannot tell a zero
// from an absent field).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline bool wire_varint(const uint8_t *&p, const uint8_t *end, uint64_t *v) {
  *v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    uint8_t b = *p++;
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80))
      return true;
  }
  return false;
}

// Empty with ok false when the bytes are not a valid encoding.
inline std::vector<uint32_t> wire_tags(const uint8_t *data, size_t len, bool *ok) {
  std::vector<uint32_t> tags;
  const uint8_t *p = data, *end = data + len;
  *ok = true;
  while (p < end) {
    uint64_t key, v;
    if (!wire_varint(p, end, &key)) {
      *ok = false;
      break;
    }
    tags.push_back(static_cast<uint32_t>(key >> 3));
    if ((key & 7) == 0) {
      if (!wire_varint(p, end, &v))
        *ok = false;
    } else if ((key & 7) == 2) {
      if (!wire_varint(p, end, &v) || v > static_cast<uint64_t>(end - p))
        *ok = false;
      else
        p += v;
    } else {
      *ok = false;
    }
    if (!*ok)
      break;
  }
  return tags;
}
