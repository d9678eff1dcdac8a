// The kernel's doubly linked list with a head of its own (list entries
// embedded in the records they link), as the driver's pooled tables use it.
// Not thread-safe: the caller holds the lock of the list.
#pragma once

#include <cstddef>

namespace kernelemu {

struct ListEntry {
  ListEntry* flink;
  ListEntry* blink;
};

inline void InitializeListHead(ListEntry* head) { head->flink = head->blink = head; }
inline bool IsListEmpty(const ListEntry* head) { return head->flink == head; }
inline void InsertHeadList(ListEntry* head, ListEntry* entry) {
  entry->flink = head->flink;
  entry->blink = head;
  head->flink->blink = entry;
  head->flink = entry;
}
inline void InsertTailList(ListEntry* head, ListEntry* entry) {
  entry->blink = head->blink;
  entry->flink = head;
  head->blink->flink = entry;
  head->blink = entry;
}
// Unlinks the entry and leaves it linked to itself (an empty link).
inline void RemoveEntryList(ListEntry* entry) {
  entry->blink->flink = entry->flink;
  entry->flink->blink = entry->blink;
  entry->flink = entry->blink = entry;
}
// The record of which `entry` is the member at `offset` (offsetof).
template <typename Record>
Record* ContainingRecord(ListEntry* entry, size_t offset) {
  return reinterpret_cast<Record*>(reinterpret_cast<char*>(entry) - offset);
}

}  // namespace kernelemu
