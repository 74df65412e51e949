#!/usr/bin/env bash
# The plug-in must export conf_init and nothing else: any other defined
# dynamic symbol (a stray extern, a re-exported nanopb function) fails.
set -euo pipefail
so=$1
syms=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort)
echo "exported: $(echo $syms)"
if [ "$syms" != "conf_init" ]; then
  echo "FAIL: expected exactly conf_init" >&2
  exit 1
fi
# It must also not need nanopb at run time: the static copy is inside.
if nm -D --undefined-only "$so" | grep -q ' pb_'; then
  echo "FAIL: nanopb symbols left undefined" >&2
  exit 1
fi
# It links no librdkafka: it calls the one that loads it, resolved at run
# time, so neither a dependency nor an undefined librdkafka symbol may remain.
if readelf -d "$so" | grep -q 'NEEDED.*rdkafka'; then
  echo "FAIL: the plug-in depends on a librdkafka" >&2
  exit 1
fi
if nm -D --undefined-only "$so" | grep -q ' rd_kafka_'; then
  echo "FAIL: librdkafka symbols left undefined: $(nm -D --undefined-only "$so" | grep ' rd_kafka_' | awk '{print $NF}' | head -5)" >&2
  exit 1
fi
echo "ok"
