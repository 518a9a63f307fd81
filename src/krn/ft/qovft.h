// Element tables (FtTable) and key indexes (FiIndex): all state inside one
// caller-supplied block, every link a 32-bit byte offset from the block start.
#pragma once

#include <cstddef>
#include <cstdint>

// Return codes.
constexpr int FT_OK = 0;
constexpr int FT_NO_ROOM = 2;
constexpr int FT_EXISTS = 3;
constexpr int FT_NOT_FOUND = 4;
constexpr int FT_INVALID = 6;
constexpr int FT_ALREADY_INIT = 8;

// FtTable header fields (byte offsets).
constexpr int FT_OFF_COUNT = 16;
constexpr int FT_OFF_SLOTSIZE = 20;
constexpr int FT_OFF_USED = 24;
constexpr int FT_OFF_FREE = 28;
constexpr int FT_OFF_FIRST_ELEM = 36;
constexpr int FT_HEADER_SIZE = 48;
constexpr int FT_SLOT_HEAD = 16;

// Slot size of an element size: element + 16 rounded up to 16.
constexpr int64_t FtSlotSize(int64_t elem_size) {
  return (elem_size + 16 + 15) / 16 * 16;
}
// Block size an FtTable of count elements needs.
constexpr int64_t FtBlockSize(int64_t count, int64_t elem_size) {
  return FT_HEADER_SIZE + count * FtSlotSize(elem_size);
}

// 0; 6 count < 1 or bad size (nothing written); 8 block carries the tag;
// 2 the table would not fit in 2 GiB.
int FtInit(void* block, const char* tag, void* unused, int count, int elem_size, void** table);

// Taking and returning slots (the slot offset is that of its 16-byte head;
// the element follows at slot + 16). 0 when the table is full.
int32_t FtTakeSlot(void* table);
void FtReturnSlot(void* table, int32_t slot);
// Element index of a slot offset, and the other way round.
int FtSlotIndex(const void* table, int32_t slot);
int32_t FtSlotOffset(const void* table, int index);

// FiIndex.
constexpr int FI_KEY_LEN = 512;
constexpr int FI_MAX_RESULTS = 100;
constexpr unsigned char FI_WILDCARD = '*';

struct FiHandle {
  int32_t id;
  void* block;    // the FiIndex block
  void* keybase;  // key and data offsets are relative to this
  int32_t descr;  // descriptor offset
  int32_t in_use;
};

extern void* fi_block;
extern FiHandle* fi_current_handle;
// Capacity n that FiInit uses (the TLS layer's client cache size).
extern int fi_capacity;

// Block size FiInit lays out for n keys (including the prefix-search area).
int64_t FiBlockSize(int n);

// 6 misaligned or n < 2; 8 already initialised; 0.
int FiInit(void* block);
// The same with an explicit capacity.
int FiInitN(void* block, int n);
// Opens the one index of fi_block: 0; 8 an index with that id is open;
// 2 no descriptor left; 6 no block.
int FiOpen(FiHandle* h, int32_t id, void* keybase);
// Key of FI_KEY_LEN bytes at or behind the key base (within 2 GiB); data the same.
int FiInsert(FiHandle* h, const void* key, const void* data, int32_t* entry);
int FiFind(FiHandle* h, const void* key, int32_t* entry);
int FiDelete(FiHandle* h, int32_t leaf);
// Up to 100 leaf offsets per call; state -1 starts, 1 more follow, 0 done.
int FiPrefixSearch(FiHandle* h, const void* pattern, void* unused, int32_t* results, int* count, int* state);
int FiDeleteAll();
// Key and data pointers of a leaf.
const unsigned char* FiLeafKey(const FiHandle* h, int32_t leaf);
void* FiLeafData(const FiHandle* h, int32_t leaf);
// Pool state (for tests): free leaves, free inner nodes, keys in the index.
void FiPoolCounts(int* free_leaves, int* free_nodes, int* keys);
