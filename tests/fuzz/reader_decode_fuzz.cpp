// Fuzz target: the reader's decoder and model on arbitrary record bytes.
// Bad records are counted and skipped; nothing may crash.
#include "tools/reader/exposition.h"
#include "tools/reader/model.h"
#include "tools/reader/render.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader::model md;
  md.add(data, size, {"mon", 0, 0});
  md.add(data, size, {"mon", 0, 1});
  int64_t bad = 0;
  for (const auto &[kind, n] : md.bad_counts)
    bad += n;
  if (bad + md.records != 2)
    abort();  // every record is either used or counted as bad
  // Every view renders whatever was decoded.
  reader::audit_text(md);
  reader::audit_json(md);
  reader::sessions_json(md);
  reader::metrics_text(md);
  if (md.records)
    reader::tail_json(reader::decode_record(data, size).m, {"mon", 0, 0});
  return 0;
}
