// niselset.h: private to the network interface: the entry lists of an NI select set.
#ifndef NISELSET_H
#define NISELSET_H

#include <cstdint>
#include <vector>

#include "qovni.h"

struct NiSelEntry {
  NI_HDL hdl = NI_INVALID_HDL;
  uint8_t mode = 0;  // the socket events waited for: 1 read, 2 write, 8 with read (read interest kept)
  int next = -1;
  int prev = -1;
};
struct NiSelList {
  int first = -1;
  int count = 0;
};
struct NiSelSet {
  const char* name = "";
  int maxSockets = 0;
  std::vector<NiSelEntry> entries;
  NiSelList sel;
  NiSelList buf;
  int cursor = -1;
  int phase = 0;  // 0 while the cursor walks "sel", 1 on "buf"
};

void NiSelIListInsert(NiSelSet* set, NiSelList* list, int index);
void NiSelIListRemove(NiSelSet* set, NiSelList* list, int index);
NI_RC NiSelISetFailed(NiSelSet* set, SI_RC rc, const char* caller, NI_HDL hdl);

#endif  // NISELSET_H
