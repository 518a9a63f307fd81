// Tests of the element tables and key indexes: layouts, pools, prefix
// searches across deletions, and a seeded model test against std::map.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cat.h"
#include "qovft.h"

namespace {

// Copies the four bytes out, so off may be any byte offset, aligned or not, and the value is read
// in the machine's own byte order.
int32_t Word(const void* block, int64_t off) {
  int32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(block) + off, 4);
  return v;
}

// A block of the given size at a 16-byte boundary, freed at the end.
struct Block {
  // The 32 spare bytes cover the loss from rounding up, at most 15, and a small misalign on top of
  // it.
  explicit Block(size_t size) : raw(size + 32, 0) {}
  // Rounds the vector's address up to the next multiple of 16: an address ending in 8 becomes (8 +
  // 15) / 16 * 16 = 16. A misalign of 1 then gives an address that is certain to be off the
  // boundary. The pointer holds as long as raw is not resized.
  unsigned char* at(size_t misalign = 0) {
    uintptr_t p = reinterpret_cast<uintptr_t>(raw.data());
    return reinterpret_cast<unsigned char*>((p + 15) / 16 * 16) + misalign;
  }
  std::vector<unsigned char> raw;
};

// With 4-byte elements a slot takes 32 bytes. The first slot starts at 48 and its element at 64,
// so 16 bytes of each slot lie before the element.
TEST(FtTable, LayoutOfNetworkFreeList) {
  Block b(FtBlockSize(2048, 4));
  void* table = nullptr;
  ASSERT_EQ(FtInit(b.at(), "NITAB_FREE", nullptr, 2048, 4, &table), FT_OK);
  EXPECT_EQ(table, b.at());
  EXPECT_EQ(std::memcmp(b.at(), "NITAB_FREE      ", 16), 0);
  EXPECT_EQ(Word(b.at(), FT_OFF_COUNT), 2048);
  EXPECT_EQ(Word(b.at(), FT_OFF_SLOTSIZE), 32);
  EXPECT_EQ(Word(b.at(), FT_OFF_USED), 0);
  EXPECT_EQ(Word(b.at(), FT_OFF_FREE), 48);
  EXPECT_EQ(Word(b.at(), FT_OFF_FIRST_ELEM), 64);
  // Walks the whole free list: a free slot holds -1 in its first word and the offset of the next
  // free slot in its second. Slot 0 at 48 links to 80, and slot 2047 holds 0, which ends the list.
  for (int i = 0; i < 2048; ++i) {
    const int64_t slot = 48 + 32 * i;
    ASSERT_EQ(Word(b.at(), slot), -1);
    ASSERT_EQ(Word(b.at(), slot + 4), i == 2047 ? 0 : slot + 32);
  }
  // A second call on the same block must be refused, or it would rebuild the free list under slots
  // already in use.
  EXPECT_EQ(FtInit(b.at(), "NITAB_FREE", nullptr, 2048, 4, &table), FT_ALREADY_INIT);
  // Slots come out in ascending order; a returned one is handed out next.
  EXPECT_EQ(FtTakeSlot(table), 48);
  EXPECT_EQ(FtTakeSlot(table), 80);
  // Slots are named by byte offset from the start of the table, and the index is derived from it:
  // (80 - 48) / 32 = 1.
  EXPECT_EQ(FtSlotIndex(table, 80), 1);
  // The list works as a stack: the returned 48 comes out before 112, which has not been used yet.
  FtReturnSlot(table, 48);
  EXPECT_EQ(FtTakeSlot(table), 48);
  EXPECT_EQ(FtTakeSlot(table), 112);
}

TEST(FtTable, Refusals) {
  Block b(256);
  // The fill pattern shows that a refused call leaves the block untouched: after the element count
  // of 0 is rejected, all 256 bytes must still be 0x77.
  std::memset(b.at(), 0x77, 256);
  void* table = nullptr;
  EXPECT_EQ(FtInit(b.at(), "T", nullptr, 0, 4, &table), FT_INVALID);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b.at()[i], 0x77);
  // Three sizes that do not fit 32 bits. Two elements of 2^30 bytes already make 2^31; 65536 *
  // 65536 is 2^32, which would wrap to 0; and 2147483647 overflows as soon as the slot head is
  // added. The calls must be refused before writing, since the block has just 256 bytes.
  EXPECT_EQ(FtInit(b.at(), "T", nullptr, 2, 1 << 30, &table), FT_NO_ROOM);
  EXPECT_EQ(FtInit(b.at(), "BIG", nullptr, 65536, 65536, &table), FT_NO_ROOM);
  EXPECT_EQ(FtInit(b.at(), "HUGE", nullptr, 2, 2147483647, &table), FT_NO_ROOM);
  // 520 bytes plus the 16 before the element are 536, rounded up to 544; 4 plus 16 are 20, rounded
  // up to 32.
  EXPECT_EQ(FtSlotSize(520), 544);
  EXPECT_EQ(FtSlotSize(4), 32);
}

TEST(FtTable, TagsArePaddedOrBlank) {
  Block b(256);
  void* t;
  // The tag field has 16 bytes, but a name may fill 15 at most. One of 16 characters is not cut:
  // the table is still set up, with a blank tag.
  ASSERT_EQ(FtInit(b.at(), "0123456789abcdef", nullptr, 1, 4, &t), FT_OK);
  EXPECT_EQ(std::memcmp(b.at(), "                ", 16), 0);
  // A fresh block is needed because b now counts as initialised.
  Block c(256);
  ASSERT_EQ(FtInit(c.at(), "0123456789abcde", nullptr, 1, 4, &t), FT_OK);
  EXPECT_EQ(std::memcmp(c.at(), "0123456789abcde ", 16), 0);
}

// The TLS layer's arrangement: an FtTable of 520-byte elements (key and
// pointer) and, behind it at a 16-byte boundary, the index over the keys.
struct Cache {
  // The extra 16 bytes pay for rounding the start of the index up to a 16-byte boundary.
  explicit Cache(int n) : n(n), mem(static_cast<size_t>(FtBlockSize(n, 520) + 16 + FiBlockSize(n))) {}
  // Kept apart from the constructor because the ASSERT macros return from the function they are
  // in, which must therefore return void. A failure here ends Init but not the test that called
  // it.
  void Init() {
    // FiInit gets only an address, so the capacity has to be in this global before the call.
    fi_capacity = n;
    ASSERT_EQ(FtInit(mem.at(), "qssl_fi_table", nullptr, n, 520, &table), FT_OK);
    // Rounding the offset is enough to align the index, since mem.at() is itself on a 16-byte
    // boundary.
    index = mem.at() + (FtBlockSize(n, 520) + 15) / 16 * 16;
    ASSERT_EQ(FiInit(index), FT_OK);
    // FiOpen is not told where the index is, so FiInit must have run first. The base it gets is
    // the start of the table, where the keys are kept.
    ASSERT_EQ(FiOpen(&handle, 1, mem.at()), FT_OK);
  }
  // slot is the byte offset FtTakeSlot returned, not an index; the key starts right behind the
  // slot head.
  unsigned char* Key(int32_t slot) { return mem.at() + slot + FT_SLOT_HEAD; }
  int n;
  Block mem;
  void* table = nullptr;
  unsigned char* index = nullptr;
  FiHandle handle{};
};

// Keys have a fixed length and are passed as raw bytes, so the rest is filled up. With '*' as the
// fill, the result is a prefix pattern: MakeKey("k", '*') matches keys that start with k. head
// must not be longer than FI_KEY_LEN, or the string grows.
std::string MakeKey(const std::string& head, char fill = 'x') {
  std::string k(FI_KEY_LEN, fill);
  k.replace(0, head.size(), head);
  return k;
}

class FiIndexTest : public ::testing::Test {
 protected:
  // The index state is global and outlives a test, while the Cache in the test body is already
  // destroyed here. Without the reset the next test would start with pointers into freed memory.
  void TearDown() override {
    fi_block = nullptr;
    fi_current_handle = nullptr;
    fi_capacity = 0;
  }
  // Stores key in a fresh table slot and inserts it.
  static int Insert(Cache& c, const std::string& key, int32_t* leaf, int32_t* slot_out = nullptr) {
    const int32_t slot = FtTakeSlot(c.table);
    // Offset 0 lies in the table header and so can mean that no slot is free. The -1 returned for
    // it is what the model test expects from a full table.
    if (slot == 0) return -1;
    std::memcpy(c.Key(slot), key.data(), FI_KEY_LEN);
    const int rc = FiInsert(&c.handle, c.Key(slot), c.Key(slot), leaf);
    // A key that was not inserted, such as a duplicate, must give its slot back, or repeated
    // failures would use up the table. slot_out is written on success only, while leaf is filled
    // for a duplicate too.
    if (rc != FT_OK)
      FtReturnSlot(c.table, slot);
    else if (slot_out != nullptr)
      *slot_out = slot;
    return rc;
  }
  // Runs one search to its end. A state of -1 starts it, and 1 after a call means that more
  // results are waiting, so the same variable must be passed on unchanged. A leaf that comes back
  // in two pieces fails the test.
  static std::set<int32_t> SearchAll(Cache& c, const std::string& pattern, std::vector<int>* per_call = nullptr) {
    std::set<int32_t> got;
    int state = -1;
    do {
      int32_t res[FI_MAX_RESULTS];
      // Preset to -1, so a call that leaves the count unset shows up in per_call and adds no
      // results.
      int count = -1;
      EXPECT_EQ(FiPrefixSearch(&c.handle, pattern.data(), nullptr, res, &count, &state), 0);
      if (per_call) per_call->push_back(count);
      for (int i = 0; i < count; ++i) EXPECT_TRUE(got.insert(res[i]).second) << "returned twice";
    } while (state == 1);
    return got;
  }
};

TEST_F(FiIndexTest, InitChecksAndLayout) {
  Block b(static_cast<size_t>(FiBlockSize(500)));
  // The block must lie on a 16-byte boundary, and a capacity of 1 is too small.
  EXPECT_EQ(FiInitN(b.at(1), 500), FT_INVALID);
  EXPECT_EQ(FiInitN(b.at(), 1), FT_INVALID);
  ASSERT_EQ(FiInitN(b.at(), 500), FT_OK);
  EXPECT_EQ(FiInitN(b.at(), 500), FT_ALREADY_INIT);
  const unsigned char* p = b.at();
  EXPECT_EQ(std::memcmp(p, "qssl_fi_idx     ", 16), 0);
  EXPECT_EQ(p[16], '*');
  EXPECT_EQ(Word(p, 20), 1);
  EXPECT_EQ(Word(p, 24), 500);
  EXPECT_EQ(Word(p, 28), 512);
  EXPECT_EQ(Word(p, 32), 500);
  EXPECT_EQ(Word(p, 36), 0);
  EXPECT_EQ(Word(p, 32808), 32848);
  EXPECT_EQ(Word(p, 32812), 32896);
  // Each pool starts with 501 four-byte words, 2004 bytes, rounded up to 2016. Nodes take 100
  // bytes and leaves 48, so L = 32896 + 2016 + 50000 = 84912 and W = 84912 + 2016 + 24000 =
  // 110928.
  const int64_t r4 = (4 * 500 + 4 + 15) / 16 * 16;
  const int64_t L = 32896 + (r4 + 100 * 500 + 15) / 16 * 16;
  const int64_t W = L + (r4 + 48 * 500 + 15) / 16 * 16;
  EXPECT_EQ(Word(p, 32816), L);
  EXPECT_EQ(Word(p, 32824), W);
  EXPECT_EQ(Word(p, 32852), 32864);
  EXPECT_EQ(Word(p, 32832), 32856);
  // These two words point just past the 501 words of each pool, 34900 for the nodes and 86916 for
  // the leaves.
  EXPECT_EQ(Word(p, 32836), 32896 + 4 * 501);
  EXPECT_EQ(Word(p, 32840), L + 4 * 501);
  // The node with the highest address is taken first.
  EXPECT_EQ(Word(p, 32896 + 4 * 500), 32896 + r4 + 100 * 499);
  // What the TLS layer allocates for the index is enough.
  const int64_t tls = 32896 + (r4 + 100 * 500 + 15) / 16 * 16 + r4 + 48 * 500 + 16 * 500 + 128;
  EXPECT_LE(FiBlockSize(500), tls);
  // A capacity whose block would not fit 32-bit offsets is refused.
  EXPECT_EQ(FiInitN(b.at() + 16, 20000000), FT_NO_ROOM);
}

TEST_F(FiIndexTest, DuplicatesAndFullPools) {
  Cache c(4);
  c.Init();
  int32_t first = 0, again = 0, leaf = 0;
  ASSERT_EQ(Insert(c, MakeKey("aaa"), &first), FT_OK);
  int fl, fn, keys;
  FiPoolCounts(&fl, &fn, &keys);
  // A duplicate is reported together with the leaf that already holds the key, and the equal
  // counts below prove that neither a leaf nor a node was lost on the way.
  EXPECT_EQ(Insert(c, MakeKey("aaa"), &again), FT_EXISTS);
  EXPECT_EQ(again, first);
  int fl2, fn2, keys2;
  FiPoolCounts(&fl2, &fn2, &keys2);
  EXPECT_EQ(fl2, fl);
  EXPECT_EQ(fn2, fn);
  ASSERT_EQ(Insert(c, MakeKey("aab"), &leaf), FT_OK);
  ASSERT_EQ(Insert(c, MakeKey("abb"), &leaf), FT_OK);
  ASSERT_EQ(Insert(c, MakeKey("bbb"), &leaf), FT_OK);
  // No leaf is left: refused before the key is looked at.
  EXPECT_EQ(FiInsert(&c.handle, c.mem.at(), c.mem.at(), &leaf), FT_NO_ROOM);
  FiPoolCounts(&fl, &fn, &keys);
  EXPECT_EQ(fl, 0);
  EXPECT_EQ(keys, 4);
  int32_t found = 0;
  // Refusing an insert must not disturb lookups: stored keys are still found, and abc, which
  // differs from abb in one byte, is not mistaken for it.
  EXPECT_EQ(FiFind(&c.handle, MakeKey("abb").data(), &found), FT_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(FiLeafKey(&c.handle, found)), 3), "abb");
  EXPECT_EQ(FiFind(&c.handle, MakeKey("abc").data(), &found), FT_NOT_FOUND);
}

TEST_F(FiIndexTest, LastByteBranch) {
  Cache c(4);
  c.Init();
  std::string a = MakeKey(""), b = MakeKey("");
  b[511] = 'y';
  int32_t leaf;
  ASSERT_EQ(Insert(c, a, &leaf), FT_OK);
  ASSERT_EQ(Insert(c, b, &leaf), FT_OK);
  // The descriptor's offset counts from the start of the index, and its word at 12 leads to the
  // root. A node's first word is the byte position it branches on, here 511, the only place where
  // the two keys differ.
  const int32_t root = Word(c.index, c.handle.descr + 12);
  EXPECT_EQ(Word(c.index, root), 511);
}

TEST_F(FiIndexTest, PrefixSearchInPiecesOf100) {
  Cache c(300);
  c.Init();
  int32_t leaf;
  for (int i = 0; i < 250; ++i) ASSERT_EQ(Insert(c, MakeKey("000000001 " + std::to_string(i) + " "), &leaf), FT_OK);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Insert(c, MakeKey("000000002 " + std::to_string(i) + " "), &leaf), FT_OK);
  std::vector<int> per_call;
  std::set<int32_t> got = SearchAll(c, MakeKey("000000001 ", '*'), &per_call);
  // A call returns 100 leaves at most, so 250 matches take three calls. The last, partly filled
  // piece also ends the search, with no empty call after it.
  EXPECT_EQ(per_call, (std::vector<int>{100, 100, 50}));
  EXPECT_EQ(got.size(), 250u);
  for (int32_t l : got) EXPECT_EQ(std::memcmp(FiLeafKey(&c.handle, l), "000000001 ", 10), 0);
  EXPECT_EQ(SearchAll(c, std::string(FI_KEY_LEN, '*')).size(), 280u);
}

TEST_F(FiIndexTest, StoredWildcardMatchesAnyPatternByte) {
  Cache c(8);
  c.Init();
  int32_t l1, l2, l3;
  ASSERT_EQ(Insert(c, MakeKey("a*c"), &l1), FT_OK);
  ASSERT_EQ(Insert(c, MakeKey("abc"), &l2), FT_OK);
  ASSERT_EQ(Insert(c, MakeKey("adc"), &l3), FT_OK);
  // The '*' works from both sides: the stored a*c answers the plain pattern abc, while adc does
  // not. In the next search the '*' of the pattern lets all three through.
  EXPECT_EQ(SearchAll(c, MakeKey("abc")), (std::set<int32_t>{l1, l2}));
  EXPECT_EQ(SearchAll(c, MakeKey("a*c")), (std::set<int32_t>{l1, l2, l3}));
}

TEST_F(FiIndexTest, SearchResumedAfterDeletionsAndInsertions) {
  Cache c(400);
  c.Init();
  std::map<int32_t, int32_t> slot_of;
  for (int i = 0; i < 250; ++i) {
    int32_t leaf = 0, slot = 0;
    ASSERT_EQ(Insert(c, MakeKey(qovtest::Cat("k", std::to_string(i), ".")), &leaf, &slot), FT_OK);
    slot_of[leaf] = slot;
  }
  const std::string pattern = MakeKey("k", '*');
  std::set<int32_t> seen;
  int state = -1;
  int32_t res[FI_MAX_RESULTS];
  int count = 0;
  ASSERT_EQ(FiPrefixSearch(&c.handle, pattern.data(), nullptr, res, &count, &state), 0);
  ASSERT_EQ(count, 100);
  ASSERT_EQ(state, 1);
  std::set<int32_t> deleted;
  for (int i = 0; i < count; ++i) {
    seen.insert(res[i]);
    // The caller deletes what it got, as the TLS layer's flush does.
    ASSERT_EQ(FiDelete(&c.handle, res[i]), FT_OK);
    deleted.insert(res[i]);
  }
  // Delete some not yet handed out, and insert new keys that take freed
  // leaves: neither may come back.
  int removed_ahead = 0;
  // Takes the first 20 leaves, by leaf number, that the search has not returned yet.
  for (auto& [leaf, slot] : slot_of) {
    if (!deleted.count(leaf) && removed_ahead < 20) {
      ASSERT_EQ(FiDelete(&c.handle, leaf), FT_OK);
      deleted.insert(leaf);
      ++removed_ahead;
    }
  }
  // The new keys fit the pattern as well. Slots of deleted keys are not returned in this test, but
  // 250 + 30 = 280 stay within the 400.
  for (int i = 0; i < 30; ++i) {
    int32_t leaf;
    ASSERT_EQ(Insert(c, MakeKey(qovtest::Cat("k", std::to_string(1000 + i), ".")), &leaf), FT_OK);
  }
  size_t later = 0;
  while (state == 1) {
    ASSERT_EQ(FiPrefixSearch(&c.handle, pattern.data(), nullptr, res, &count, &state), 0);
    for (int i = 0; i < count; ++i) {
      // seen still holds the first 100 leaves, so a repeat from before the deletions is caught
      // too.
      EXPECT_TRUE(seen.insert(res[i]).second) << "returned twice";
      EXPECT_FALSE(deleted.count(res[i])) << "freed leaf returned";
      const std::string key(reinterpret_cast<const char*>(FiLeafKey(&c.handle, res[i])), 6);
      EXPECT_EQ(key.find("k10"), std::string::npos) << "inserted during the search";
      ++later;
    }
  }
  // The exact number, 130, also shows that no surviving key was skipped because its neighbours
  // were deleted.
  EXPECT_EQ(later, 250u - 100u - 20u);
}

TEST_F(FiIndexTest, DeletingEverythingEmptiesPools) {
  Cache c(64);
  c.Init();
  std::vector<int32_t> leaves;
  for (int i = 0; i < 64; ++i) {
    int32_t leaf;
    ASSERT_EQ(Insert(c, MakeKey(std::to_string(i * 7919)), &leaf), FT_OK);
    leaves.push_back(leaf);
  }
  int fl, fn, keys;
  FiPoolCounts(&fl, &fn, &keys);
  EXPECT_EQ(fl, 0);
  // Keys with different beginnings need inner nodes, so the node pool must have shrunk; otherwise
  // its return to 64 below would prove nothing.
  EXPECT_LT(fn, 64);
  for (int32_t l : leaves) ASSERT_EQ(FiDelete(&c.handle, l), FT_OK);
  // Deleting the same leaf twice, or a number that is no leaf, must be refused and must not put
  // anything into the pools, as the counts that follow confirm.
  EXPECT_EQ(FiDelete(&c.handle, leaves[0]), FT_NOT_FOUND);
  EXPECT_EQ(FiDelete(&c.handle, 12345), FT_NOT_FOUND);
  FiPoolCounts(&fl, &fn, &keys);
  EXPECT_EQ(fl, 64);
  EXPECT_EQ(fn, 64);
  EXPECT_EQ(keys, 0);
}

TEST_F(FiIndexTest, DeleteAllThenReopen) {
  Cache c(32);
  c.Init();
  int32_t leaf;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Insert(c, MakeKey(qovtest::Cat("d", std::to_string(i))), &leaf), FT_OK);
  // Takes no handle and works on the current one. It also closes that handle, hence the second
  // call finds nothing and FiOpen is needed before the next insert.
  ASSERT_EQ(FiDeleteAll(), FT_OK);
  int fl, fn, keys;
  FiPoolCounts(&fl, &fn, &keys);
  EXPECT_EQ(fl, 32);
  EXPECT_EQ(fn, 32);
  EXPECT_EQ(c.handle.in_use, 0);
  EXPECT_EQ(FiDeleteAll(), FT_NOT_FOUND);
  ASSERT_EQ(FiOpen(&c.handle, 1, c.mem.at()), FT_OK);
  EXPECT_EQ(FiOpen(&c.handle, 1, c.mem.at()), FT_ALREADY_INIT);
  // The table knows nothing of FiDeleteAll: the 20 slots stay taken, and this key gets one of the
  // 12 left.
  EXPECT_EQ(Insert(c, MakeKey("again"), &leaf), FT_OK);
  fi_current_handle = nullptr;
  EXPECT_EQ(FiDeleteAll(), FT_INVALID);
}

// Seeded model test: 100,000 operations against std::map, with the pools
// checked after each step and prefix searches against a plain scan.
TEST_F(FiIndexTest, ModelAgainstMap) {
  // A small capacity lets the random run reach both a full and an empty index.
  const int n = 64;
  Cache c(n);
  c.Init();
  // The fixed seed gives the same sequence on each run, so the op number printed with a failure is
  // enough to find it again.
  std::mt19937 rng(20261217);
  // Keys differ only in these bytes, at the start, around the middle and at the very end, and hold
  // the base character elsewhere. Keys thus share long runs, and branches fall on the edge
  // positions.
  const int positions[] = {0, 1, 2, 3, 100, 255, 256, 509, 510, 511};
  const char alphabet[] = {'a', 'b', 'c', '*'};
  auto random_key = [&](char base, bool allow_wild) {
    std::string k(FI_KEY_LEN, base);
    for (int p : positions) k[p] = alphabet[rng() % (allow_wild ? 4 : 3)];
    return k;
  };
  std::map<std::string, int32_t> model;  // key -> leaf
  std::map<int32_t, int32_t> slot_of;    // leaf -> table slot
  // The reference for the search: a position matches if the bytes are equal or either side has
  // '*'.
  auto matches = [](const std::string& key, const std::string& pat) {
    for (int i = 0; i < FI_KEY_LEN; ++i)
      if (key[i] != pat[i] && key[i] != '*' && pat[i] != '*') return false;
    return true;
  };
  for (int op = 0; op < 100000; ++op) {
    // 45 of 100 operations insert, 35 delete, 15 look up and 5 search. Inserts outweigh deletions,
    // so the index tends to fill up.
    const unsigned r = rng() % 100;
    if (r < 45) {
      const std::string k = random_key('x', true);
      int32_t leaf = 0, slot = 0;
      const int rc = Insert(c, k, &leaf, &slot);
      auto it = model.find(k);
      if (it != model.end()) {
        ASSERT_EQ(rc, FT_EXISTS) << op;
        ASSERT_EQ(leaf, it->second);
      } else if (model.size() == static_cast<size_t>(n)) {
        ASSERT_EQ(rc, -1) << op;  // no table slot left
      } else {
        ASSERT_EQ(rc, FT_OK) << op;
        model[k] = leaf;
        slot_of[leaf] = slot;
      }
    } else if (r < 80) {
      if (model.empty()) continue;
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_EQ(FiDelete(&c.handle, it->second), FT_OK) << op;
      // The slot is given back and slot_of cleared before model.erase, because both need the leaf
      // number from the iterator.
      FtReturnSlot(c.table, slot_of[it->second]);
      slot_of.erase(it->second);
      model.erase(it);
    } else if (r < 95) {
      // Half of the lookups take a stored key. Ten positions with four characters give 1,048,576
      // keys, so random ones alone would hardly ever hit one of the 64 at most in the index.
      const std::string k =
          rng() % 2 && !model.empty() ? std::next(model.begin(), rng() % model.size())->first : random_key('x', true);
      int32_t leaf = 0;
      const int rc = FiFind(&c.handle, k.data(), &leaf);
      auto it = model.find(k);
      if (it == model.end()) {
        ASSERT_EQ(rc, FT_NOT_FOUND) << op;
      } else {
        ASSERT_EQ(rc, FT_OK) << op;
        ASSERT_EQ(leaf, it->second) << op;
      }
    } else {
      const std::string pat = random_key('x', true);
      std::set<int32_t> expect;
      for (const auto& [k, leaf] : model)
        if (matches(k, pat)) expect.insert(leaf);
      ASSERT_EQ(SearchAll(c, pat), expect) << op;
    }
    int fl, fn, keys;
    FiPoolCounts(&fl, &fn, &keys);
    ASSERT_EQ(keys, static_cast<int>(model.size())) << op;
    ASSERT_EQ(fl + keys, n) << op;
    // A tree of k keys needs at most k - 1 branch nodes: with 10 keys at least 64 - 9 = 55 are
    // free. The max keeps the empty index from demanding 65.
    ASSERT_GE(fn, n - std::max(keys - 1, 0)) << op;
    if (keys == 0) {
      // Equality also catches a node that was put back twice, which the lower bound above would
      // let pass.
      ASSERT_EQ(fn, n) << op;
    }
  }
}

}  // namespace
