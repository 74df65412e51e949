// Tail queues in the layout of the BSD queue macros, as typed templates: a
// head knows its first entry and the forward link that ends the list, a link
// knows its next entry and the forward link that points at it, so appending
// and inserting before an entry take constant time. The link is a member of
// the entry, named by a member pointer.
#pragma once

template <typename T>
struct tailq_link {
  T *next;   // following entry, or none
  T **prev;  // forward link that points at this entry
};

template <typename T>
struct tailq_head {
  T *first;  // first entry, or none
  T **last;  // forward link that ends the list: the last entry's next, or first
};

template <typename T>
inline void tailq_init(tailq_head<T> *head) {
  head->first = nullptr;
  head->last = &head->first;
}

template <typename T>
inline bool tailq_empty(const tailq_head<T> *head) {
  return head->first == nullptr;
}

template <auto Link, typename T>
inline void tailq_insert_tail(tailq_head<T> *head, T *entry) {
  (entry->*Link).next = nullptr;
  (entry->*Link).prev = head->last;
  *head->last = entry;
  head->last = &(entry->*Link).next;
}

template <auto Link, typename T>
inline void tailq_insert_before(T *before, T *entry) {
  (entry->*Link).prev = (before->*Link).prev;
  (entry->*Link).next = before;
  *(before->*Link).prev = entry;
  (before->*Link).prev = &(entry->*Link).next;
}
