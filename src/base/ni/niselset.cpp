// niselset.cpp: the entry lists of an NI select set (handles a caller waits on together). Entries are
// indexed by their socket's position in the set; each belongs to the "sel" list or the "buf" list, and
// an iteration cursor walks "sel" first, then "buf".
#include <cstdio>

#include "dptrc.h"
#include "ni_internal.h"
#include "niselset.h"

namespace {
const char* ListName(const NiSelSet* set, const NiSelList* list) {
  return list == &set->sel ? "sel" : list == &set->buf ? "buf" : "???";
}
}  // namespace

// Pushes the entry at the head, so a list runs newest first: inserting 2 and then 5 into an empty
// list gives first 5, 5.next 2 and 2.prev 5.
void NiSelIListInsert(NiSelSet* set, NiSelList* list, int index) {
  NiSelEntry& e = set->entries[static_cast<size_t>(index)];
  DPTRC_INFO(3, "%s: add hdl %d [%d] to %s-list (%d) of set%s\n", "NiSelIListInsert", e.hdl, index, ListName(set, list),
             list->count, set->name);
  // A sole entry has both links at -1, just like an unlinked one, so the head is compared too.
  // Inserting an entry again into its list changes neither links nor count.
  if (e.next != -1 || e.prev != -1 || list->first == index) return;
  if (list->first != -1) set->entries[static_cast<size_t>(list->first)].prev = index;
  e.next = list->first;
  e.prev = -1;
  list->first = index;
  ++list->count;
}

void NiSelIListRemove(NiSelSet* set, NiSelList* list, int index) {
  NiSelEntry& e = set->entries[static_cast<size_t>(index)];
  DPTRC_INFO(3, "%s: remove hdl %d [%d] from %s-list (%d) of set%s\n", "NiSelIListRemove", e.hdl, index,
             ListName(set, list), list->count, set->name);
  if (list->first == -1) return;
  if (e.next == -1 && e.prev == -1 && list->first != index) return;
  // The cursor must move on before the links are cleared below, or the walk would lose its place.
  // At the end of "sel" it goes on to the head of "buf".
  if (set->cursor == index) {
    set->cursor = e.next;
    if (set->cursor == -1 && set->phase == 0) {
      set->cursor = set->buf.first;
      set->phase = 1;
    }
  }
  if (e.prev == -1) {
    if (list->first != index) {
      DPTRC_ERR("%s: internal status error (%d;%d)\n", "NiSelIListRemove", index, list->first);
      e.next = -1;
      return;
    }
    list->first = e.next;
  } else {
    set->entries[static_cast<size_t>(e.prev)].next = e.next;
  }
  if (e.next != -1) set->entries[static_cast<size_t>(e.next)].prev = e.prev;
  e.next = e.prev = -1;
  --list->count;
}

// Fills the error information and picks the code to return: SI_EINVAL means the set is full and
// gives NIEINVAL, while other codes give NIEINTERN.
NI_RC NiSelISetFailed(NiSelSet* set, SI_RC rc, const char* caller, NI_HDL hdl) {
  if (rc == SI_EINVAL) {
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: set failed for hdl %d set%s; maxSockets reached (%d)",
             caller, hdl, set->name, set->maxSockets);
    return NIEINVAL;
  }
  if (rc == SI_EINTERN) {
    NiErrSet(__FILE__, __LINE__, NIEINTERN, "internal error", "%s: set failed for hdl %d set%s; internal error", caller,
             hdl, set->name);
    return NIEINTERN;
  }
  NiErrSet(__FILE__, __LINE__, NIEINTERN, "internal error", "%s: set failed for hdl %d set%s; unknown error %d", caller,
           hdl, set->name, rc);
  return NIEINTERN;
}
