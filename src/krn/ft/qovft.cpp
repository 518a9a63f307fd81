// Element tables and key indexes inside caller-supplied blocks.
//
// Every field is a 32-bit word at a byte offset from the block start, read
// and written through memcpy (an FtTable block has no alignment guarantee).
// Sizes are computed in 64 bits and a layout whose offsets would not fit in
// 32 bits is refused.
//
// FiIndex is a radix tree over fixed-length keys: an inner node branches on
// the key byte at its position (positions grow from the root down), its
// children hang in 16 bucket chains by the low four bits of their byte and
// in one child list. Keys are compared in full at the leaves, so bytes
// between branch positions are never trusted during the descent.
#include "qovft.h"

#include <climits>
#include <cstring>

#include "qovstr.h"

// Lays out two structures inside memory blocks the caller supplies: a table of equal slots on a
// free and a used list, and an index from keys to data. Links are offsets in which 0 means none.
// The index takes its leaves, inner nodes and descriptor from stacks in the block, while keys and
// data stay outside, found from the handle's key base. A block is prepared first, then opened
// through a handle; that handle becomes the current one, and insert, find, delete and search use
// it rather than the handle passed to them.
void* fi_block = nullptr;
// Only the pointer is kept, so the caller's handle object must live as long as the index is used.
FiHandle* fi_current_handle = nullptr;
int fi_capacity = 0;

namespace {

unsigned char* B(void* p) {
  return static_cast<unsigned char*>(p);
}
const unsigned char* B(const void* p) {
  return static_cast<const unsigned char*>(p);
}

int32_t Ld(const void* block, int64_t off) {
  int32_t v;
  std::memcpy(&v, B(block) + off, 4);
  return v;
}

void St(void* block, int64_t off, int32_t v) {
  std::memcpy(B(block) + off, &v, 4);
}

// Blank-padded and without a terminator: "ab" becomes those two letters and 14 blanks. Null, or a
// name the copy refuses, becomes 16 blanks.
void MakeTag(char out[16], const char* name) {
  char tmp[16];
  if (strcpy_s_port(tmp, sizeof tmp, name != nullptr ? name : "") != 0) tmp[0] = 0;
  const size_t n = strnlen_port(tmp, 16);
  std::memcpy(out, tmp, n);
  std::memset(out + n, ' ', 16 - n);
}

constexpr int64_t R16(int64_t x) {
  return (x + 15) / 16 * 16;
}

// ---- FiIndex layout ------------------------------------------------------

constexpr int OFF_WILD = 16;
constexpr int OFF_ONE = 20;
constexpr int OFF_N1 = 24;
constexpr int OFF_KEYLEN = 28;
constexpr int OFF_N2 = 32;
constexpr int OFF_OPEN_COUNT = 36;
// 1024 entries of 32 bytes from offset 40 end at 32808, where OFF_DESCR_STACK begins.
constexpr int OFF_RESERVED = 40;
constexpr int RESERVED_ENTRIES = 1024;
constexpr int OFF_DESCR_STACK = 32808;
constexpr int OFF_INNER_STACK = 32812;
constexpr int OFF_LEAF_STACK = 32816;
constexpr int OFF_OPEN_HEAD = 32820;
constexpr int OFF_WORK = 32824;
constexpr int OFF_SEARCH_NEXT = 32828;  // next collected result to hand out
constexpr int OFF_DESCR_TOP = 32832;
constexpr int OFF_INNER_TOP = 32836;
constexpr int OFF_LEAF_TOP = 32840;
constexpr int OFF_SEARCH_END = 32844;  // number of collected results
constexpr int DESCR_STACK = 32848;
constexpr int DESCR = 32864;
constexpr int INNER_STACK = 32896;
// The fields end at 36 and 16 bucket heads of 4 bytes follow, which makes 100.
constexpr int INNER_SIZE = 100;
constexpr int LEAF_SIZE = 48;
constexpr int32_t LEAF_POS = INT32_MAX;
constexpr int32_t FREED_POS = -1;
constexpr const char* kIndexTag = "qssl_fi_idx";

// Node fields.
constexpr int N_POS = 0, N_NCHILD = 4, N_FLAGS = 8, N_BYTE = 12, N_PARENT = 16, N_FIRST = 20, N_NEXT = 24, N_PREV = 28,
              N_BUCKET_NEXT = 32, N_BUCKETS = 36;
// A leaf has the same first 36 bytes as an inner node, so the link code serves both; its own
// fields lie where an inner node has its buckets.
constexpr int L_KEY = 36, L_DATA = 40, L_GEN = 44;
constexpr int32_t FLAG_WILD = 2;
// Descriptor fields.
constexpr int D_ID = 0, D_KEYLEN = 4, D_NKEYS = 8, D_ROOT = 12, D_PREV = 16, D_NEXT = 20, D_GEN = 24, D_SEARCH_GEN = 28;

struct Layout {
  int64_t nodes, leaf_stack, leaves, work, results, size;
};

// For n = 2 the nodes start at 32912, the leaf stack at 33120, the leaves at 33136, the work stack
// at 33232 and the results at 33256; the size is 33264. Each pool stack has n + 1 cells, one for
// the zero at its bottom.
Layout LayoutOf(int64_t n) {
  Layout l;
  l.nodes = INNER_STACK + R16(4 * n + 4);
  l.leaf_stack = INNER_STACK + R16(R16(4 * n + 4) + INNER_SIZE * n);
  l.leaves = l.leaf_stack + R16(4 * n + 4);
  l.work = l.leaf_stack + R16(R16(4 * n + 4) + LEAF_SIZE * n);
  // The depth-first stack holds at most every node once plus its bottom
  // marker; the collected results of a prefix search follow it.
  l.results = l.work + 4 * (2 * n + 2);
  l.size = R16(l.results + 4 * n);
  return l;
}

// A view of one open index, made anew in each call. It checks no offsets on plain reads and
// writes, so those from a caller must pass IsLiveLeaf first.
struct Index {
  unsigned char* b;
  int32_t n;
  int32_t d;  // descriptor offset
  const FiHandle* h;

  int32_t Get(int32_t node, int field) const { return Ld(b, node + field); }
  void Set(int32_t node, int field, int32_t v) { St(b, node + field, v); }
  bool IsLeaf(int32_t node) const { return Get(node, N_POS) == LEAF_POS; }
  int32_t Root() const { return Ld(b, d + D_ROOT); }
  void SetRoot(int32_t r) { St(b, d + D_ROOT, r); }
  // The tree stores offsets, not key bytes, so a key must stay in place unchanged while its leaf
  // is live.
  const unsigned char* Key(int32_t leaf) const { return B(h->keybase) + Get(leaf, L_KEY); }
  unsigned char ByteOf(int32_t node) const { return static_cast<unsigned char>(Get(node, N_BYTE)); }

  int32_t Pop(int top_field) {
    int32_t top = Ld(b, top_field);
    int32_t cell = top - 4;
    int32_t v = Ld(b, cell);
    // The zero at the bottom is read but not removed, so an empty pool keeps returning 0.
    if (v == 0) return 0;
    St(b, top_field, cell);
    return v;
  }
  // No limit is tested: the stack has a cell for each node of its pool, which is enough as long as
  // a node is returned once per Pop.
  void Push(int top_field, int32_t v) {
    int32_t top = Ld(b, top_field);
    St(b, top, v);
    St(b, top_field, top + 4);
  }

  int32_t ChildUnder(int32_t node, unsigned char byte) const {
    // Bytes 0x41 and 0x51 share bucket 1, so the chain is compared by the whole byte.
    for (int32_t c = Get(node, N_BUCKETS + 4 * (byte & 15)); c != 0; c = Get(c, N_BUCKET_NEXT))
      if (ByteOf(c) == byte) return c;
    return 0;
  }

  // Puts c at the front of both lists. N_NCHILD is left to the caller, since replacing one child
  // by another does not change it.
  void LinkChild(int32_t p, int32_t c, unsigned char byte) {
    Set(c, N_BYTE, byte);
    Set(c, N_PARENT, p);
    const int bucket = N_BUCKETS + 4 * (byte & 15);
    Set(c, N_BUCKET_NEXT, Get(p, bucket));
    Set(p, bucket, c);
    const int32_t first = Get(p, N_FIRST);
    Set(c, N_PREV, 0);
    Set(c, N_NEXT, first);
    if (first != 0) Set(first, N_PREV, c);
    Set(p, N_FIRST, c);
  }

  // Takes c out of p's bucket chain and child list; false when it is not
  // in the chain of its byte.
  bool UnlinkChild(int32_t p, int32_t c) {
    // The bucket comes from the byte stored in c, so c must be unlinked before that byte is
    // changed.
    const int bucket = N_BUCKETS + 4 * (ByteOf(c) & 15);
    int32_t prev = 0;
    int32_t x = Get(p, bucket);
    while (x != 0 && x != c) {
      prev = x;
      x = Get(x, N_BUCKET_NEXT);
    }
    if (x == 0) return false;
    if (prev == 0)
      Set(p, bucket, Get(c, N_BUCKET_NEXT));
    else
      Set(prev, N_BUCKET_NEXT, Get(c, N_BUCKET_NEXT));
    const int32_t sp = Get(c, N_PREV), sn = Get(c, N_NEXT);
    if (sp != 0)
      Set(sp, N_NEXT, sn);
    else
      Set(p, N_FIRST, sn);
    if (sn != 0) Set(sn, N_PREV, sp);
    Set(c, N_BUCKET_NEXT, 0);
    Set(c, N_NEXT, 0);
    Set(c, N_PREV, 0);
    return true;
  }

  void FreeInner(int32_t node) {
    std::memset(b + node, 0, INNER_SIZE);
    Push(OFF_INNER_TOP, node);
  }

  void FreeLeaf(int32_t leaf) {
    std::memset(b + leaf, 0, LEAF_SIZE);
    Set(leaf, N_POS, FREED_POS);
    Push(OFF_LEAF_TOP, leaf);
  }

  bool IsLiveLeaf(int32_t off) const {
    const Layout l = LayoutOf(n);
    // Range and spacing come first, so the field is read only at the start of a leaf in this
    // block.
    if (off < l.leaves || off >= l.leaves + static_cast<int64_t>(LEAF_SIZE) * n || (off - l.leaves) % LEAF_SIZE != 0)
      return false;
    return Get(off, N_POS) == LEAF_POS;
  }

  // A wildcard on either side matches, so a stored key with FI_WILDCARD at a place fits each
  // pattern byte there.
  bool Matches(int32_t leaf, const unsigned char* pattern) const {
    const unsigned char* k = Key(leaf);
    const int32_t len = Ld(b, d + D_KEYLEN);
    for (int32_t i = 0; i < len; ++i)
      if (k[i] != pattern[i] && k[i] != FI_WILDCARD && pattern[i] != FI_WILDCARD) return false;
    return true;
  }
};

// The index the current handle names; false when there is none.
bool Current(Index* ix) {
  FiHandle* h = fi_current_handle;
  if (h == nullptr || h->in_use == 0 || h->block == nullptr) return false;
  ix->b = B(h->block);
  ix->n = Ld(ix->b, OFF_N1);
  ix->d = h->descr;
  ix->h = h;
  return true;
}

// Offset of p from the key base, or -1 when it is not within 2 GiB behind it.
int64_t KeyOffset(const FiHandle* h, const void* p) {
  if (p == nullptr) return -1;
  const uintptr_t base = reinterpret_cast<uintptr_t>(h->keybase);
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  // The limit leaves room for a whole key behind the offset, so its end also fits in 32 bits.
  if (at < base || at - base > static_cast<uintptr_t>(INT32_MAX) - FI_KEY_LEN) return -1;
  return static_cast<int64_t>(at - base);
}

}  // namespace

// ---- FtTable ---------------------------------------------------------------

int FtInit(void* block, const char* tag, void* unused, int count, int elem_size, void** table) {
  (void)unused;
  // Set before the checks, so the caller gets the block whatever the result.
  if (table != nullptr) *table = block;
  if (block == nullptr || count < 1 || elem_size < 0) return FT_INVALID;
  char t[16];
  MakeTag(t, tag);
  if (std::memcmp(block, t, 16) == 0) return FT_ALREADY_INIT;
  const int64_t slot = FtSlotSize(elem_size);
  std::memcpy(block, t, 16);
  St(block, FT_OFF_COUNT, count);
  // A slot size too large for the field is stored as 0, which FtReturnSlot and FtSlotIndex refuse.
  St(block, FT_OFF_SLOTSIZE, slot > INT32_MAX ? 0 : static_cast<int32_t>(slot));
  St(block, FT_OFF_USED, 0);
  St(block, FT_OFF_FREE, 0);
  St(block, FT_OFF_FIRST_ELEM, FT_HEADER_SIZE + FT_SLOT_HEAD);
  if (FtBlockSize(count, elem_size) > INT32_MAX) return FT_NO_ROOM;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t off = FT_HEADER_SIZE + i * slot;
    St(block, off, -1);
    St(block, off + 4, i + 1 < count ? static_cast<int32_t>(off + slot) : 0);
    std::memset(B(block) + off + 8, 0, 8);
  }
  St(block, FT_OFF_FREE, FT_HEADER_SIZE);
  return FT_OK;
}

int32_t FtTakeSlot(void* table) {
  const int32_t slot = Ld(table, FT_OFF_FREE);
  if (slot == 0) return 0;
  // The same word links both lists, so the free link is read before the used link overwrites it.
  St(table, FT_OFF_FREE, Ld(table, slot + 4));
  const int32_t used = Ld(table, FT_OFF_USED);
  St(table, slot, 0);
  St(table, slot + 4, used);
  if (used != 0) St(table, used, slot);
  St(table, FT_OFF_USED, slot);
  return slot;
}

void FtReturnSlot(void* table, int32_t slot) {
  const int32_t count = Ld(table, FT_OFF_COUNT);
  const int32_t size = Ld(table, FT_OFF_SLOTSIZE);
  // An offset that is not the start of one of the count slots is ignored. Callers return a slot
  // once for each time it was taken.
  if (size <= 0 || slot < FT_HEADER_SIZE || (slot - FT_HEADER_SIZE) % size != 0 ||
      (slot - FT_HEADER_SIZE) / size >= count)
    return;
  const int32_t prev = Ld(table, slot), next = Ld(table, slot + 4);
  if (prev > 0)
    St(table, prev + 4, next);
  else
    St(table, FT_OFF_USED, next);
  if (next != 0) St(table, next, prev > 0 ? prev : 0);
  St(table, slot, 0);
  St(table, slot + 4, Ld(table, FT_OFF_FREE));
  St(table, FT_OFF_FREE, slot);
}

// An offset inside a slot gives that slot's index, because the division rounds down.
int FtSlotIndex(const void* table, int32_t slot) {
  const int32_t size = Ld(table, FT_OFF_SLOTSIZE);
  if (size <= 0 || slot < FT_HEADER_SIZE) return -1;
  return (slot - FT_HEADER_SIZE) / size;
}

int32_t FtSlotOffset(const void* table, int index) {
  return FT_HEADER_SIZE + index * Ld(table, FT_OFF_SLOTSIZE);
}

// ---- FiIndex ---------------------------------------------------------------

int64_t FiBlockSize(int n) {
  return n < 2 ? 0 : LayoutOf(n).size;
}

int FiInitN(void* block, int n) {
  if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 16 != 0 || n < 2) return FT_INVALID;
  // The block is selected even when it turns out to be initialised already, so this call can also
  // return to an earlier block.
  fi_block = block;
  char tag[16];
  MakeTag(tag, kIndexTag);
  if (std::memcmp(block, tag, 16) == 0) return FT_ALREADY_INIT;
  const Layout l = LayoutOf(n);
  if (l.size > INT32_MAX) return FT_NO_ROOM;
  unsigned char* b = B(block);
  std::memcpy(b, tag, 16);
  const uint16_t wild = FI_WILDCARD;
  std::memcpy(b + OFF_WILD, &wild, 2);
  St(b, OFF_ONE, 1);
  St(b, OFF_N1, n);
  St(b, OFF_KEYLEN, FI_KEY_LEN);
  St(b, OFF_N2, n);
  St(b, OFF_OPEN_COUNT, 0);
  for (int i = 0; i < RESERVED_ENTRIES; ++i) St(b, OFF_RESERVED + 32 * i + 28, 0);
  St(b, OFF_DESCR_STACK, DESCR_STACK);
  St(b, OFF_INNER_STACK, INNER_STACK);
  St(b, OFF_LEAF_STACK, static_cast<int32_t>(l.leaf_stack));
  St(b, OFF_OPEN_HEAD, 0);
  St(b, OFF_WORK, static_cast<int32_t>(l.work));
  St(b, OFF_SEARCH_NEXT, 0);
  St(b, OFF_SEARCH_END, 0);
  // Descriptor stack: bottom marker and the one descriptor.
  St(b, DESCR_STACK, 0);
  // With a single descriptor the block holds one open index at a time.
  St(b, DESCR_STACK + 4, DESCR);
  St(b, OFF_DESCR_TOP, DESCR_STACK + 8);
  std::memset(b + DESCR, 0, 32);
  // Inner nodes and leaves, each pool with its stack; the node with the
  // highest address is taken first.
  St(b, INNER_STACK, 0);
  for (int i = 0; i < n; ++i) {
    const int64_t node = l.nodes + static_cast<int64_t>(INNER_SIZE) * i;
    St(b, INNER_STACK + 4 + 4 * i, static_cast<int32_t>(node));
    std::memset(b + node, 0, INNER_SIZE);
  }
  St(b, OFF_INNER_TOP, INNER_STACK + 4 + 4 * n);
  St(b, l.leaf_stack, 0);
  for (int i = 0; i < n; ++i) {
    const int64_t leaf = l.leaves + static_cast<int64_t>(LEAF_SIZE) * i;
    St(b, l.leaf_stack + 4 + 4 * i, static_cast<int32_t>(leaf));
    std::memset(b + leaf, 0, LEAF_SIZE);
    St(b, leaf + N_POS, FREED_POS);
  }
  St(b, OFF_LEAF_TOP, static_cast<int32_t>(l.leaf_stack + 4 + 4 * n));
  return FT_OK;
}

int FiInit(void* block) {
  return FiInitN(block, fi_capacity);
}

int FiOpen(FiHandle* h, int32_t id, void* keybase) {
  if (h == nullptr || fi_block == nullptr) return FT_INVALID;
  Index ix{B(fi_block), Ld(fi_block, OFF_N1), 0, h};
  // An id already open is refused and h is left unfilled; while another id is open, the empty
  // descriptor stack gives FT_NO_ROOM.
  for (int32_t d = Ld(ix.b, OFF_OPEN_HEAD); d != 0; d = Ld(ix.b, d + D_NEXT))
    if (Ld(ix.b, d + D_ID) == id) return FT_ALREADY_INIT;
  const int32_t d = ix.Pop(OFF_DESCR_TOP);
  if (d == 0) return FT_NO_ROOM;
  std::memset(ix.b + d, 0, 32);
  St(ix.b, d + D_ID, id);
  St(ix.b, d + D_KEYLEN, FI_KEY_LEN);
  const int32_t head = Ld(ix.b, OFF_OPEN_HEAD);
  St(ix.b, d + D_NEXT, head);
  if (head != 0) St(ix.b, head + D_PREV, d);
  St(ix.b, OFF_OPEN_HEAD, d);
  St(ix.b, OFF_OPEN_COUNT, Ld(ix.b, OFF_OPEN_COUNT) + 1);
  h->id = id;
  h->block = fi_block;
  h->keybase = keybase;
  h->descr = d;
  h->in_use = 1;
  fi_current_handle = h;
  return FT_OK;
}

// Takes a leaf, walks down the tree to some leaf, finds the first differing byte by comparing the
// two keys, then either adds a child to the node at that position or puts a new node there.
int FiInsert(FiHandle* unused, const void* key, const void* data, int32_t* entry) {
  (void)unused;
  Index ix;
  if (!Current(&ix)) return FT_INVALID;
  const int64_t koff = KeyOffset(ix.h, key);
  // -1 also stands for "no data" in the leaf, so a pointer out of range is told from a null one by
  // testing data again.
  const int64_t doff = data != nullptr ? KeyOffset(ix.h, data) : -1;
  if (koff < 0 || (data != nullptr && doff < 0)) return FT_INVALID;
  const unsigned char* k = B(key);
  const int32_t len = Ld(ix.b, ix.d + D_KEYLEN);

  // The leaf is taken first, so with an empty pool even a key already present gets FT_NO_ROOM.
  const int32_t leaf = ix.Pop(OFF_LEAF_TOP);
  if (leaf == 0) return FT_NO_ROOM;
  std::memset(ix.b + leaf, 0, LEAF_SIZE);
  ix.Set(leaf, N_POS, LEAF_POS);
  ix.Set(leaf, L_KEY, static_cast<int32_t>(koff));
  ix.Set(leaf, L_DATA, static_cast<int32_t>(doff));
  auto finish = [&]() {
    // Counted as unsigned, so that it wraps instead of overflowing; FiPrefixSearch uses this stamp
    // to tell later insertions.
    const int32_t gen = static_cast<int32_t>(static_cast<uint32_t>(Ld(ix.b, ix.d + D_GEN)) + 1u);
    St(ix.b, ix.d + D_GEN, gen);
    ix.Set(leaf, L_GEN, gen);
    St(ix.b, ix.d + D_NKEYS, Ld(ix.b, ix.d + D_NKEYS) + 1);
    if (entry != nullptr) *entry = leaf;
    return FT_OK;
  };

  const int32_t root = ix.Root();
  if (root == 0) {
    ix.SetRoot(leaf);
    return finish();
  }
  // Walk down to some leaf.
  int32_t node = root;
  // Where no child fits, the first will do: the leaves below a node agree on the bytes before its
  // position, so any of them shows where the key departs.
  while (!ix.IsLeaf(node)) {
    int32_t c = ix.ChildUnder(node, k[ix.Get(node, N_POS)]);
    node = c != 0 ? c : ix.Get(node, N_FIRST);
  }
  const unsigned char* found = ix.Key(node);
  int32_t i = 0;
  while (i < len && found[i] == k[i]) ++i;
  // The new leaf goes back and entry gets the existing one, whose data is left as it was.
  if (i == len) {
    ix.FreeLeaf(leaf);
    if (entry != nullptr) *entry = node;
    return FT_EXISTS;
  }
  // Climb to the first node whose position is not above i.
  int32_t c = node;
  int32_t p = ix.Get(c, N_PARENT);
  // Keys starting ABX and ABY branch at 2. ACX differs at i = 1, so the climb passes that node and
  // a new one at 1 goes above it.
  while (p != 0 && ix.Get(p, N_POS) > i) {
    c = p;
    p = ix.Get(p, N_PARENT);
  }
  // No child has k[i] here, or the walk would have followed it, so the new byte is unique under p.
  if (p != 0 && ix.Get(p, N_POS) == i) {
    ix.LinkChild(p, leaf, k[i]);
    ix.Set(p, N_NCHILD, ix.Get(p, N_NCHILD) + 1);
    if (k[i] == FI_WILDCARD) ix.Set(p, N_FLAGS, ix.Get(p, N_FLAGS) | FLAG_WILD);
    return finish();
  }
  const int32_t inner = ix.Pop(OFF_INNER_TOP);
  // Nothing is linked yet, so giving the leaf back restores the tree. As each inner node has at
  // least two children, n leaves need at most n - 1 of them.
  if (inner == 0) {
    ix.FreeLeaf(leaf);
    return FT_NO_ROOM;
  }
  std::memset(ix.b + inner, 0, INNER_SIZE);
  ix.Set(inner, N_POS, i);
  ix.Set(inner, N_NCHILD, 2);
  // Saved because linking c under the new node overwrites its byte, while the new node must take
  // c's old place under p.
  const unsigned char cbyte = ix.ByteOf(c);
  if (p == 0) {
    ix.SetRoot(inner);
    ix.Set(inner, N_PARENT, 0);
  } else {
    ix.UnlinkChild(p, c);
    ix.LinkChild(p, inner, cbyte);
  }
  // The former child second, the new leaf first in the child list.
  ix.LinkChild(inner, c, found[i]);
  ix.LinkChild(inner, leaf, k[i]);
  if (found[i] == FI_WILDCARD || k[i] == FI_WILDCARD) ix.Set(inner, N_FLAGS, FLAG_WILD);
  return finish();
}

int FiFind(FiHandle* unused, const void* key, int32_t* entry) {
  (void)unused;
  Index ix;
  if (!Current(&ix) || key == nullptr) return FT_INVALID;
  const unsigned char* k = B(key);
  int32_t node = ix.Root();
  if (node == 0) return FT_NOT_FOUND;
  while (!ix.IsLeaf(node)) {
    node = ix.ChildUnder(node, k[ix.Get(node, N_POS)]);
    if (node == 0) return FT_NOT_FOUND;
  }
  // The walk looks only at branch positions: nodes at 0 and 2 leave byte 1 untested, so the whole
  // key is compared.
  if (std::memcmp(ix.Key(node), k, static_cast<size_t>(Ld(ix.b, ix.d + D_KEYLEN))) != 0) return FT_NOT_FOUND;
  if (entry != nullptr) *entry = node;
  return FT_OK;
}

int FiDelete(FiHandle* unused, int32_t leaf) {
  (void)unused;
  Index ix;
  if (!Current(&ix)) return FT_INVALID;
  // Only a live leaf of this index is taken out; any other offset would
  // corrupt the pools.
  if (!ix.IsLiveLeaf(leaf)) return FT_NOT_FOUND;
  int32_t top = leaf;
  // The limit ends the climb even on a ring of damaged links; in a sound tree a path has at most
  // one inner node per key position.
  for (int depth = 0; ix.Get(top, N_PARENT) != 0 && depth <= FI_KEY_LEN + 1; ++depth) top = ix.Get(top, N_PARENT);
  if (top != ix.Root()) return FT_NOT_FOUND;

  const int32_t p = ix.Get(leaf, N_PARENT);
  if (p == 0) {
    ix.SetRoot(0);
  } else {
    const unsigned char byte = ix.ByteOf(leaf);
    if (!ix.UnlinkChild(p, leaf)) return FT_NOT_FOUND;
    const int32_t left = ix.Get(p, N_NCHILD) - 1;
    ix.Set(p, N_NCHILD, left);
    // An inner node with one child decides nothing, and the pool of inner nodes suffices only
    // while each has at least two.
    if (left == 1) {
      // The parent goes: its one remaining child takes its place.
      const int32_t r = ix.Get(p, N_FIRST);
      const int32_t g = ix.Get(p, N_PARENT);
      const unsigned char pbyte = ix.ByteOf(p);
      ix.UnlinkChild(p, r);
      if (g == 0) {
        ix.SetRoot(r);
        ix.Set(r, N_PARENT, 0);
        ix.Set(r, N_BYTE, 0);
        ix.Set(r, N_BUCKET_NEXT, 0);
        ix.Set(r, N_NEXT, 0);
        ix.Set(r, N_PREV, 0);
      } else {
        ix.UnlinkChild(g, p);
        // r takes the byte p had under g, so g's child count and wildcard flag stay right.
        ix.LinkChild(g, r, pbyte);
      }
      ix.FreeInner(p);
    } else if (byte == FI_WILDCARD) {
      // A byte has at most one child, so without this one no wildcard branch is left.
      ix.Set(p, N_FLAGS, ix.Get(p, N_FLAGS) & ~FLAG_WILD);
    }
  }
  ix.FreeLeaf(leaf);
  St(ix.b, ix.d + D_NKEYS, Ld(ix.b, ix.d + D_NKEYS) - 1);
  return FT_OK;
}

// A search collects every match when it starts and hands them out 100 at a
// time. Keys deleted between calls are skipped (their leaves are free), and
// so are leaves taken again by later insertions (their generation is newer
// than the search), so no freed node is reported and no key twice.
int FiPrefixSearch(FiHandle* unused, const void* pattern, void* unused2, int32_t* results, int* count, int* state) {
  (void)unused;
  (void)unused2;
  if (count != nullptr) *count = 0;
  Index ix;
  if (!Current(&ix) || pattern == nullptr || results == nullptr || count == nullptr || state == nullptr) {
    if (state != nullptr) *state = 0;
    return FT_OK;
  }
  const unsigned char* pat = B(pattern);
  const Layout l = LayoutOf(ix.n);
  // -1 starts a new search, and other values continue the stored one. The results lie in the
  // block, so a new search replaces one unfinished; later calls must pass the same pattern, which
  // is matched again.
  if (*state == -1) {
    const int64_t stack_end = l.results;
    int64_t top = l.work;
    int32_t found = 0;
    auto push = [&](int32_t v) {
      if (top + 4 <= stack_end) {
        St(ix.b, top, v);
        top += 4;
      }
    };
    push(0);
    if (ix.Root() != 0) push(ix.Root());
    for (;;) {
      top -= 4;
      const int32_t node = Ld(ix.b, top);
      if (node == 0) break;
      if (ix.IsLeaf(node)) {
        if (ix.Matches(node, pat) && found < ix.n) St(ix.b, l.results + 4 * static_cast<int64_t>(found++), node);
        continue;
      }
      const unsigned char byte = pat[ix.Get(node, N_POS)];
      if (byte == FI_WILDCARD) {
        for (int32_t c = ix.Get(node, N_FIRST); c != 0; c = ix.Get(c, N_NEXT)) push(c);
      } else {
        // A plain byte such as 'A' leads to at most two children: the one under 'A' and the one
        // stored under the wildcard.
        const int32_t c = ix.ChildUnder(node, byte);
        if (c != 0) push(c);
        if (ix.Get(node, N_FLAGS) & FLAG_WILD) {
          const int32_t w = ix.ChildUnder(node, FI_WILDCARD);
          if (w != 0 && w != c) push(w);
        }
      }
    }
    St(ix.b, OFF_SEARCH_NEXT, 0);
    St(ix.b, OFF_SEARCH_END, found);
    St(ix.b, ix.d + D_SEARCH_GEN, Ld(ix.b, ix.d + D_GEN));
  }
  int32_t next = Ld(ix.b, OFF_SEARCH_NEXT);
  const int32_t end = Ld(ix.b, OFF_SEARCH_END);
  const int32_t start_gen = Ld(ix.b, ix.d + D_SEARCH_GEN);
  // With the search at generation 5, a leaf stamped 5 differs by 0 and stays, while one stamped 6
  // differs by 1 and is dropped. The signed difference stays right when the counter wraps, as long
  // as the two are less than 2^31 apart.
  auto valid = [&](int32_t leaf) {
    return ix.IsLiveLeaf(leaf) &&
           static_cast<int32_t>(static_cast<uint32_t>(ix.Get(leaf, L_GEN)) - static_cast<uint32_t>(start_gen)) <= 0 &&
           ix.Matches(leaf, pat);
  };
  int n = 0;
  while (next < end && n < FI_MAX_RESULTS) {
    const int32_t leaf = Ld(ix.b, l.results + 4 * static_cast<int64_t>(next++));
    if (valid(leaf)) results[n++] = leaf;
  }
  while (next < end && !valid(Ld(ix.b, l.results + 4 * static_cast<int64_t>(next)))) ++next;
  // Stale entries have been passed over before this, so state 1 means a result was still waiting
  // when this call ended.
  St(ix.b, OFF_SEARCH_NEXT, next);
  *count = n;
  *state = next < end ? 1 : 0;
  return FT_OK;
}

int FiDeleteAll() {
  FiHandle* h = fi_current_handle;
  if (h == nullptr || h->block == nullptr) return FT_INVALID;
  unsigned char* b = B(h->block);
  int32_t d = 0;
  for (int32_t x = Ld(b, OFF_OPEN_HEAD); x != 0; x = Ld(b, x + D_NEXT)) {
    if (Ld(b, x + D_ID) == h->id) {
      d = x;
      break;
    }
  }
  if (d == 0) return FT_NOT_FOUND;
  Index ix{b, Ld(b, OFF_N1), d, h};
  const Layout l = LayoutOf(ix.n);
  // Post-order walk: a node goes when it is a leaf or has no children left.
  int64_t top = l.work;
  const int32_t root = ix.Root();
  if (root != 0) {
    St(b, top, root);
    top += 4;
  }
  while (top > l.work) {
    const int32_t node = Ld(b, top - 4);
    const int32_t first = ix.IsLeaf(node) ? 0 : ix.Get(node, N_FIRST);
    if (first != 0 && top + 4 <= l.results) {
      St(b, top, first);
      top += 4;
      continue;
    }
    top -= 4;
    const int32_t p = ix.Get(node, N_PARENT);
    // The parent's first-child link serves as the cursor: it moves to the next sibling, and when
    // it reaches 0 the parent itself goes. Bucket chains are left alone, as FreeInner clears them.
    if (p != 0) ix.Set(p, N_FIRST, ix.Get(node, N_NEXT));
    if (ix.IsLeaf(node))
      ix.FreeLeaf(node);
    else
      ix.FreeInner(node);
  }
  St(b, d + D_NKEYS, 0);
  St(b, d + D_ROOT, 0);
  const int32_t prev = Ld(b, d + D_PREV), next = Ld(b, d + D_NEXT);
  if (prev != 0)
    St(b, prev + D_NEXT, next);
  else
    St(b, OFF_OPEN_HEAD, next);
  if (next != 0) St(b, next + D_PREV, prev);
  ix.Push(OFF_DESCR_TOP, d);
  St(b, OFF_OPEN_COUNT, Ld(b, OFF_OPEN_COUNT) - 1);
  // The collected results name leaves now freed, so a continued search finds none.
  St(b, OFF_SEARCH_NEXT, 0);
  St(b, OFF_SEARCH_END, 0);
  // fi_current_handle still points here; this makes Current refuse it until the next FiOpen.
  h->in_use = 0;
  return FT_OK;
}

const unsigned char* FiLeafKey(const FiHandle* h, int32_t leaf) {
  if (h == nullptr || h->block == nullptr) return nullptr;
  return B(h->keybase) + Ld(h->block, leaf + L_KEY);
}

void* FiLeafData(const FiHandle* h, int32_t leaf) {
  if (h == nullptr || h->block == nullptr) return nullptr;
  const int32_t off = Ld(h->block, leaf + L_DATA);
  // A negative offset is the mark of a key inserted without data.
  return off < 0 ? nullptr : B(h->keybase) + off;
}

void FiPoolCounts(int* free_leaves, int* free_nodes, int* keys) {
  if (fi_block == nullptr) {
    if (free_leaves) *free_leaves = 0;
    if (free_nodes) *free_nodes = 0;
    if (keys) *keys = 0;
    return;
  }
  const unsigned char* b = B(fi_block);
  // The bottom marker is taken off: fresh with n = 2, the top is 12 bytes above the base, and 12 /
  // 4 - 1 = 2.
  if (free_leaves) *free_leaves = (Ld(b, OFF_LEAF_TOP) - Ld(b, OFF_LEAF_STACK)) / 4 - 1;
  if (free_nodes) *free_nodes = (Ld(b, OFF_INNER_TOP) - Ld(b, OFF_INNER_STACK)) / 4 - 1;
  if (keys) {
    const FiHandle* h = fi_current_handle;
    *keys = (h != nullptr && h->in_use && h->block == fi_block) ? Ld(b, h->descr + D_NKEYS) : 0;
  }
}
