#include "metrics/timebucket.h"

#include "platform/platform.h"

#include <cstring>

namespace {
void reset_ring(timebuckets *tbs) {
  tbs->ring_idx = 0;
  for (int32_t i = 0; i < tbs->ring_size; i++)
    tbs->window_ring[i] = -1;
}
}  // namespace

void timebuckets_init(timebuckets *tbs, int32_t slot_cnt, int64_t window_ms) {
  memset(tbs, 0, sizeof *tbs);
  tbs->slot_cnt = slot_cnt;
  tbs->window_ms = window_ms;
  tbs->ring_size = TIMEBUCKET_RING_SIZE;
  reset_ring(tbs);
  if (slot_cnt > 0)
    tbs->slots = static_cast<tailq_head<timebucket> *>(
        ic_malloc(sizeof(tailq_head<timebucket>) * static_cast<size_t>(slot_cnt)));
  if (tbs->slots)
    for (int32_t i = 0; i < slot_cnt; i++)
      tailq_init(&tbs->slots[i]);
  tailq_init(&tbs->list);
}

timebucket *timebucket_get(timebuckets *tbs, int64_t ts) {
  if (!tbs->slots || tbs->window_ms <= 0)
    return nullptr;
  int64_t window = ts - ts % tbs->window_ms;
  int64_t slot = (ts / tbs->window_ms) % tbs->slot_cnt;
  if (slot < 0)
    slot += tbs->slot_cnt;
  tailq_head<timebucket> *chain = &tbs->slots[slot];

  timebucket *at = chain->first;
  for (; at; at = at->chain_link.next) {
    if (window == at->window)
      return at;
    if (window > at->window)
      break;
  }

  auto *tb = static_cast<timebucket *>(ic_calloc(1, sizeof(timebucket)));
  if (!tb)
    return nullptr;
  tb->window = window;
  monitoring_message_init(&tb->msg);
  tb->msg.record_kind = 0;
  tb->msg.window = window;
  if (at)
    tailq_insert_before<&timebucket::chain_link>(at, tb);
  else
    tailq_insert_tail<&timebucket::chain_link>(chain, tb);
  tailq_insert_tail<&timebucket::list_link>(&tbs->list, tb);
  return tb;
}

void timebuckets_clear(timebuckets *tbs, bool free_buckets) {
  if (tbs->slots) {
    for (int32_t i = 0; i < tbs->slot_cnt; i++) {
      if (free_buckets) {
        timebucket *next;
        for (timebucket *tb = tbs->slots[i].first; tb; tb = next) {
          next = tb->chain_link.next;
          timebucket_destroy(tb);
        }
      }
      tailq_init(&tbs->slots[i]);
    }
  }
  tailq_init(&tbs->list);
  reset_ring(tbs);
}

void timebuckets_destroy(timebuckets *tbs) {
  timebuckets_clear(tbs, true);
  ic_free(tbs->slots);
  tbs->slots = nullptr;
}

void timebucket_destroy(timebucket *tb) {
  lathist_free(&tb->hist);
  ic_free(tb);
}
