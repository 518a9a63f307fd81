// Converter table builder.
#include "wucpml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wucpccc.h"

namespace {

// Builds the lookup tables inside the cache block. Input codes are followed byte by byte through
// T1 tables to a character or rule; for output, a T2 table picks a T3 table by character / 128,
// and byte strings too long for a T3 entry go to T7. T1 and T3 grow up from end_t1 and T2 grows
// down from first_t2 until they meet. wucpml_begin_load must come first, so that wucpml_undo_load
// can take a failed load back. For a variant that shares tables with its base, marks show which
// tables belong to the load; others are copied before a change.
struct LoadState {
  int32_t end_t1, first_t2;
  uint16_t noof_t1, noof_t2, noof_t3;
  std::vector<unsigned char> map;  // copy-on-write marks, empty when none
};
LoadState g_load;

// Takes the caller's line because __LINE__ in here would name this helper for each failure. The
// overflow mark stays in the header after the return.
int too_small(int location, int line) {
  WucpCccHeader* h = wucp_ccc();
  h->overflow = 1;
  char detail[64];
  std::snprintf(detail, sizeof detail, "cachesize&%ld&?&", static_cast<long>(h->length));
  return wucp_report_stop(WUCPETOOLONG, 'C', wucpml_id, location, line, "QOVPARAM(wuts/ccc/cachesize) too small", "F1A",
                          detail, -1, nullptr, 0);
}

// Works for an entry pointer because T1 tables start at multiples of WUCP_T1_SIZE, so the division
// drops the position within the table.
int32_t table_of(const uint32_t* entry) {
  return static_cast<int32_t>((reinterpret_cast<const unsigned char*>(entry) - wucpmp) / WUCP_T1_SIZE);
}

int prefix_report(const char* name, int state) {
  char detail[96];
  std::snprintf(detail, sizeof detail, "%s&%s&%s&%d&&", name ? name : "", "ISO-2022", "group", state);
  return wucp_report(WUCPEINTERN, 'C', wucpml_id, 3, __LINE__, "prefix ill.value [-1..11]", "CQ4", detail, -1, nullptr,
                     0);
}

// Spreads a short code over the longer codes that begin with it and returns the number of entries
// written. Empty entries take the character with its length; so do entries left by a still shorter
// code, while complete characters (length 0) stay. If 81 40 is B and 81 alone is A, entry 40 keeps
// B and the empty ones get A with length 1.
int fill(uint32_t* entry, uint32_t character, int length, int mode, int32_t home, int depth) {
  int32_t t = wucpn1__next_t1(entry, mode, 0);
  if (!t) return 0;
  // A branch that leads back to the starting table would recurse without end. The depth limit of
  // 126 equals the longest code that can be entered, so deeper nesting cannot come from valid
  // codes.
  if (t == home || depth > 126) {
    std::fprintf(stderr, "wucpml.c(%d): fillCharInAllEmptySlots falls into a T1-loop. Abort.\n\n'", __LINE__);
    std::fflush(stderr);
    std::abort();
  }
  int n = 0;
  // Stops at 256; entry 257 is served separately by offer_257.
  for (int i = 0; i <= 256; ++i) {
    uint32_t* e = wucp_t1(t) + i;
    uint32_t k = wucp_t1_kind(*e);
    if (*e == 0) {
      *e = wucp_t1_char(character, length);
      ++n;
    } else if (k == WUCP_T1_CHAR && wucp_t1_len(*e) && wucp_t1_len(*e) < length) {
      *e = wucp_t1_char(character, length);
      ++n;
    } else if (k == WUCP_T1_NEXT) {
      n += fill(e, character, length, mode, home, depth + 1);
    }
  }
  return n;
}

// Offer a character to entry 257 of a table: the sequence ends here while
// longer ones continue.
void offer_257(int32_t table, uint32_t character, int length, int mode) {
  uint32_t* e = wucp_t1(table) + 257;
  if (*e == 0 || (wucp_t1_kind(*e) == WUCP_T1_CHAR && wucp_t1_len(*e) < length))
    *e = wucp_t1_char(character, length);
  else if (wucp_t1_kind(*e) == WUCP_T1_NEXT)
    fill(e, character, length, mode, table, 0);
}

// The upper bits choose the T2 slot and the low 7 bits the T3 entry: U+20AC gives slot 65 and
// entry 44. Null means that the character lies above max_enhanced_uchar or that no T3 table could
// be had.
uint32_t* t3_entry_for(int32_t t2, uint32_t character, int copy_on_write, int32_t* t3_out) {
  WucpCccHeader* h = wucp_ccc();
  if (character > static_cast<uint32_t>(h->max_enhanced_uchar)) return nullptr;
  uint16_t* t2e = wucp_t2(t2) + (character >> 7);
  int32_t t3 = wucpn3__next_t3(t2e, copy_on_write);
  if (t3_out) *t3_out = t3;
  if (!t3) return nullptr;
  return wucp_t3(t3) + (character & 127);
}

}  // namespace

// One group for each 128 characters, four bytes each, rounded up to a multiple of 8. A highest
// character of 1200000 gives 9375 groups, 37500 bytes and finally 37504.
int32_t wucpml_t2_size(void) {
  long blocks = (wucp_ccc()->max_enhanced_uchar + 127) / 128;
  return static_cast<int32_t>((blocks * 4 + 7) / 8 * 8);
}

// Remembers how far the tables reached before the load. There is one snapshot, so a second call
// replaces the first.
void wucpml_begin_load(void) {
  const WucpCccHeader* h = wucp_ccc();
  g_load.end_t1 = h->end_t1;
  g_load.first_t2 = h->first_t2;
  g_load.noof_t1 = h->noof_t1;
  g_load.noof_t2 = h->noof_t2;
  g_load.noof_t3 = h->noof_t3;
}

// Gives a map with all marks clear, dropping earlier ones; 1 means no memory. T1 and T3 numbers
// are counted in different units but index the same map, so a map should serve one kind of table
// at a time.
int wucpml_alloc(long size) {
  size &= 0xFFFF;  // the map size is a 16-bit value
  try {
    g_load.map.assign(static_cast<size_t>(size), 0);
  } catch (...) {
    std::fprintf(stderr, "wucpml: Cannot get %ld bytes.\n", size);
    g_load.map.clear();
    return 1;
  }
  return 0;
}

void wucpml_free_map(void) {
  g_load.map.clear();
  g_load.map.shrink_to_fit();
}

// Numbers outside the map are ignored, and wucpml_marked then answers false for them, so such a
// table counts as shared and is copied.
void wucpml_mark(long number) {
  if (number >= 0 && static_cast<size_t>(number) < g_load.map.size()) g_load.map[number] = 1;
}

bool wucpml_marked(long number) {
  return number >= 0 && static_cast<size_t>(number) < g_load.map.size() && g_load.map[number];
}

// Takes back the tables allocated since wucpml_begin_load. Changes made to entries of older tables
// stay, which is why variants work on copies.
void wucpml_undo_load(void) {
  WucpCccHeader* h = wucp_ccc();
  // The space must be zeroed again, because the allocators hand it out uncleared and zero means an
  // empty entry. This has to happen while the header still holds the newer limits.
  if (h->end_t1 > g_load.end_t1) std::memset(wucpmp + g_load.end_t1, 0, static_cast<size_t>(h->end_t1 - g_load.end_t1));
  if (h->first_t2 < g_load.first_t2)
    std::memset(wucpmp + h->first_t2, 0, static_cast<size_t>(g_load.first_t2 - h->first_t2));
  // Both spare T3 tables may lie in the space just cleared, so they are given up.
  h->frag_t3 = 0;
  h->free_t3 = 0;
  h->end_t1 = g_load.end_t1;
  h->first_t2 = g_load.first_t2;
  h->noof_t1 = g_load.noof_t1;
  h->noof_t2 = g_load.noof_t2;
  h->noof_t3 = g_load.noof_t3;
}

// The table number is the offset divided by the table size. The header occupies the start of the
// block, so 0 is no valid number and can stand for failure.
int wucpml_alloc_t1(uint32_t** address, int32_t* number) {
  WucpCccHeader* h = wucp_ccc();
  if (address) *address = nullptr;
  if (number) *number = 0;
  if (static_cast<long>(h->end_t1) + WUCP_T1_SIZE > h->first_t2) return too_small(1, __LINE__);
  int32_t n = h->end_t1 / WUCP_T1_SIZE;
  h->end_t1 += WUCP_T1_SIZE;
  ++h->noof_t1;
  if (address) *address = wucp_t1(n);
  if (number) *number = n;
  return 0;
}

// Takes a spare table first. Otherwise it takes a piece of T1 size, which keeps end_t1 a multiple
// for the T1 numbering, and splits it in two: with end_t1 at 40 T3 sizes it returns 40 and keeps
// 41 for the next call. When space runs out it returns 0 without a report, which is left to the
// caller.
int32_t wucpml_alloc_t3(void) {
  WucpCccHeader* h = wucp_ccc();
  int32_t n = 0;
  if (h->frag_t3) {
    n = h->frag_t3;
    h->frag_t3 = 0;
  } else if (h->free_t3) {
    n = h->free_t3;
    h->free_t3 = 0;
  } else {
    if (static_cast<long>(h->end_t1) + WUCP_T1_SIZE > h->first_t2) {
      h->overflow = 1;
      return 0;
    }
    n = h->end_t1 / WUCP_T3_SIZE;
    h->frag_t3 = n + 1;
    h->end_t1 += WUCP_T1_SIZE;
  }
  ++h->noof_t3;
  return n;
}

// Identified by its offset and not by a number, unlike T1 and T3. The gap must be larger than the
// table, so a gap of exactly that size is refused.
int wucpml_alloc_t2(uint16_t** address, int32_t* offset) {
  WucpCccHeader* h = wucp_ccc();
  int32_t size = wucpml_t2_size();
  if (address) *address = nullptr;
  if (offset) *offset = 0;
  if (h->first_t2 - h->end_t1 <= size) return too_small(2, __LINE__);
  h->first_t2 -= size;
  ++h->noof_t2;
  if (address) *address = wucp_t2(h->first_t2);
  if (offset) *offset = h->first_t2;
  return 0;
}

// The copy is not marked here; a caller working with copy on write has to do that.
int32_t wucpml_copy_t1(int32_t table) {
  int32_t n = 0;
  if (wucpml_alloc_t1(nullptr, &n)) return 0;
  std::memcpy(wucp_t1(n), wucp_t1(table), WUCP_T1_SIZE);
  return n;
}

// Puts a new table in place of an entry and repeats the old value in entries 0 to 256, so that
// codes which ended in that value still find it whatever byte follows. Returns 0 if there is no
// space, leaving the entry unchanged.
int32_t wucpml_split_t1_entry(uint32_t* entry, int length) {
  // Take the value first: the allocation does not move the block, but the
  // entry pointer must stay valid for the write below.
  uint32_t value = *entry;
  int32_t n = 0;
  if (wucpml_alloc_t1(nullptr, &n)) return 0;
  // A character that ended here without a length now sits one level deeper, so it gets the number
  // of bytes that really belong to it: with length 1, 0x01000000 is added to the entry.
  if (wucp_t1_kind(value) == WUCP_T1_CHAR && wucp_t1_len(value) == 0)
    value |= static_cast<uint32_t>(length & 0x1F) << 24;
  uint32_t* t = wucp_t1(n);
  for (int i = 0; i <= 256; ++i) t[i] = value;
  *entry = WUCP_T1_NEXT | static_cast<uint32_t>(n);
  return n;
}

// Finds the table behind an entry, and in modes 0 and 1 creates one if needed. Mode 0 works on the
// tables as they are, mode 1 copies a shared table first, and other modes just look. A result of 0
// means no table.
int32_t wucpn1__next_t1(uint32_t* entry, int mode, int length) {
  uint32_t k = wucp_t1_kind(*entry);
  if (mode != 0 && mode != 1) return k == WUCP_T1_NEXT ? static_cast<int32_t>(*entry & 0xFFFFFF) : 0;
  if (k == WUCP_T1_NEXT) {
    int32_t t = static_cast<int32_t>(*entry & 0xFFFFFF);
    if (mode == 0 || wucpml_marked(t)) return t;
    int32_t copy = wucpml_copy_t1(t);
    if (!copy) return 0;
    wucpml_mark(copy);
    int32_t holder = table_of(entry);
    // The entry may be redirected to the copy just if its own table belongs to the load, or the
    // base would change as well. In mode 1 the root therefore has to be marked before the first
    // call.
    if (wucpml_marked(holder)) {
      *entry = WUCP_T1_NEXT | static_cast<uint32_t>(copy);
    } else {
      std::fprintf(stderr, "*** Problem: wucpn1__next_t1 modifies T1 %d\n", static_cast<int>(holder));
    }
    return copy;
  }
  int32_t n;
  if (*entry == 0) {
    if (wucpml_alloc_t1(nullptr, &n)) return 0;
    *entry = WUCP_T1_NEXT | static_cast<uint32_t>(n);
  } else {
    n = wucpml_split_t1_entry(entry, length);
    if (!n) return 0;
  }
  if (mode == 1) wucpml_mark(n);
  return n;
}

// The T3 counterpart of wucpn1__next_t1: an empty slot gets a new table, and a shared one is
// copied when copy_on_write is set. A slot that already holds a rule for its whole block has no
// table, so it yields 0.
int32_t wucpn3__next_t3(uint16_t* t2e, int copy_on_write) {
  if (*t2e == 0) {
    int32_t n = wucpml_alloc_t3();
    if (!n) return 0;
    *t2e = static_cast<uint16_t>(WUCP_T2_T3 | n);
    if (copy_on_write) wucpml_mark(n);
    return n;
  }
  if (*t2e & WUCP_T2_T3) {
    int32_t n = *t2e & 0x7FFF;
    if (!copy_on_write || wucpml_marked(n)) return n;
    int32_t c = wucpml_alloc_t3();
    if (!c) return 0;
    std::memcpy(wucp_t3(c), wucp_t3(n), WUCP_T3_SIZE);
    wucpml_mark(c);
    *t2e = static_cast<uint16_t>(WUCP_T2_T3 | c);
    return c;
  }
  std::fprintf(stderr, "wucpn3__next_t3 navigating onto T2-rule %d\n", *t2e & 0x7F);
  return 0;
}

int fillCharInAllEmptySlots(uint32_t* entry, uint32_t character, int length, int mode) {
  return fill(entry, character, length, mode, table_of(entry), 0);
}

// Follows all bytes but the last through the T1 tables, creating missing ones, and stores the
// character at the last. A state from 0 to 11 first selects a separate branch below the root; a
// negative one starts at the root. For the bytes 81 40, root entry 81 leads to a table whose entry
// 40 gets the character.
int wucpeic__enter_in_char(int32_t root, const char* name, uint32_t character, int mode, int length,
                           const unsigned char* bytes, int replace, int state) {
  int32_t cur = root;
  if (state >= 12) {
    prefix_report(name, state);
  } else if (state >= 0) {
    // The state's table goes through copy on write like any other, so a
    // variant never writes into the tables it shares with its base.
    cur = wucpn1__next_t1(wucp_t1(root) + state, mode, 1);
    if (!cur) return too_small(4, __LINE__);
  }
  if (length < 1 || length > 126) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s&%d&%s&", name ? name : "", length, "CPCODELEN");
    return wucp_report(WUCPEINTERN, 'C', wucpml_id, 5, __LINE__, "field CPCODELEN ill.value [1..126]", "F22", detail,
                       -1, nullptr, 0);
  }
  // i + 1 is the number of bytes used so far; if a shorter code's entry must be split, its
  // character is given that length.
  for (int i = 0; i < length - 1; ++i) {
    int32_t next = wucpn1__next_t1(wucp_t1(cur) + bytes[i], mode, i + 1);
    if (!next) return too_small(6, __LINE__);
    cur = next;
  }
  uint32_t* e = wucp_t1(cur) + bytes[length - 1];
  uint32_t k = wucp_t1_kind(*e);
  uint32_t value = wucp_t1_char(character, 0);
  if (*e == 0) {
    *e = value;
  } else if (k == WUCP_T1_CHAR) {
    // An entry that gives back bytes stands for a shorter code that
    // begins here; a code that really ends here takes its place.
    if (replace == 1 || (wucp_t1_len(*e) && wucp_t1_len(*e) < length)) *e = value;
  } else if (k == WUCP_T1_NEXT) {
    // Longer codes already continue after this byte, so the entry cannot be overwritten without
    // losing them. The character fills the gaps below it instead.
    fillCharInAllEmptySlots(e, character, length, mode);
    offer_257(cur, character, length, mode);
  } else if (replace == 1 && length >= wucp_t1_len(*e)) {
    *e = value;
  }
  return 0;
}

// Enters a rule without disturbing characters: if a character or a longer branch occupies the
// place, it returns 0 and changes nothing. An existing rule gives way just when replace is 1. With
// force set, the rule goes into the first empty entry on the way, even if bytes of the code are
// left.
int wucpeir__enter_in_rule(int32_t root, const char* name, int mode, int rule, int attribute, int length,
                           const unsigned char* bytes, int replace, int force, int state) {
  char detail[64];
  if (length < 1 || length > 126) {
    std::snprintf(detail, sizeof detail, "%d&", length);
    return wucp_report(WUCPEINVAL, 'C', wucpml_id, 7, __LINE__, "wucpeir__enter_in_rule(..p_codelen..)", "F1A", detail,
                       -1, nullptr, 0);
  }
  if (attribute < 0 || attribute > 63) {
    std::fprintf(stderr, "wucpeir__enter_in_rule: attr  %d  is too large to fit.\n", attribute);
    std::snprintf(detail, sizeof detail, "%d&&&&&", attribute);
    return wucp_report(WUCPEINTERN, 'C', wucpml_id, 8, __LINE__, "rule attr does not fit into T1", "CQ4", detail, -1,
                       nullptr, 0);
  }
  int32_t cur = root;
  if (state >= 12) return prefix_report(name, state);
  if (state >= 0) {
    cur = wucpn1__next_t1(wucp_t1(root) + state, mode, 1);
    if (!cur)
      return wucp_report_stop(WUCPETOOLONG, 'C', wucpml_id, 9, __LINE__, "CCC overflow by wucpeir__enter_in_rule",
                              "F1A", "cachesize&?&?&", -1, nullptr, 0);
  }
  uint32_t value = wucp_t1_rule(rule, attribute, length);
  for (int i = 0; i < length; ++i) {
    uint32_t* e = wucp_t1(cur) + bytes[i];
    uint32_t k = wucp_t1_kind(*e);
    if (k == WUCP_T1_CHAR && *e != 0) return 0;
    if (k == WUCP_T1_NEXT) {
      if (i == length - 1) return 0;
      int32_t next = wucpn1__next_t1(e, mode, i + 1);
      if (!next) return too_small(10, __LINE__);
      cur = next;
      continue;
    }
    if (k == WUCP_T1_RULE) {
      // Rules are compared by their low 19 bits, so a difference in the higher bits alone does not
      // cause a replacement.
      if ((*e & 0x0007FFFFu) == (value & 0x0007FFFFu) || replace != 1) return 0;
      // Both rules cover more bytes than were read so far, so the entry is split: the old rule
      // keeps the other following bytes and the new one gets its own. With two rules of length 2
      // meeting at byte 81, a new code 81 40 takes entry 40 of the new table.
      if (length > i + 1 && wucp_t1_len(*e) > i + 1) {
        int32_t t = wucpml_split_t1_entry(e, i + 1);
        if (!t)
          return wucp_report_stop(WUCPETOOLONG, 'C', wucpml_id, 11, __LINE__, "CCC overflow by wucpeir__enter_in_rule",
                                  "F1A", "cachesize&?&?&", -1, nullptr, 0);
        // wucpml_split_t1_entry does not mark the table, and without a mark a later step would
        // copy it needlessly.
        if (mode == 1) wucpml_mark(t);
        wucp_t1(t)[bytes[i + 1]] = value;
        return 0;
      }
      *e = value;
      return 0;
    }
    // empty (or an entry of another kind)
    if (force || i == length - 1) {
      *e = value;
      return 0;
    }
    // Starts at i because that entry is empty as well and needs a table before the rest can hang
    // below it.
    for (int j = i; j < length - 1; ++j) {
      int32_t next = wucpn1__next_t1(wucp_t1(cur) + bytes[j], mode, j + 1);
      if (!next) return too_small(12, __LINE__);
      cur = next;
    }
    uint32_t* last = wucp_t1(cur) + bytes[length - 1];
    // The path was just created from cleared space, so its end must be empty. Overflow 2 sets this
    // case apart from the 1 used for lack of space.
    if (*last != 0) {
      wucp_ccc()->overflow = 2;
      return wucp_report_stop(WUCPETOOLONG, 'C', wucpml_id, 13, __LINE__, "Inconsistencies in T1", "CQ4");
    }
    *last = value;
    return 0;
  }
  return 0;
}

// Packs the length into the top byte and up to three code bytes below it, left-aligned: 41 becomes
// 0x01410000 and E2 82 AC becomes 0x03E282AC. Four bytes do not fit, so they go to T7 and the
// entry holds their offset. An entry already filled is kept unless replace is 1.
int wucpeo4__enter_out_4code(int32_t t2, const char* name, uint32_t character, int length, unsigned char b1,
                             unsigned char b2, unsigned char b3, unsigned char b4, int replace, int copy_on_write) {
  char detail[96];
  uint32_t* e = t3_entry_for(t2, character, copy_on_write, nullptr);
  if (!e) {
    std::snprintf(detail, sizeof detail, "U+%06lx", static_cast<unsigned long>(character));
    return wucp_report_stop(WUCPETOOLONG, 'C', wucpml_id, 14, __LINE__, "enter output char, but no T3", "F5K", detail,
                            -1, nullptr, 0);
  }
  if (*e != 0 && replace != 1) return 0;
  WucpCccHeader* h = wucp_ccc();
  switch (length) {
    case 1:
      *e = 0x01000000u | (uint32_t(b1) << 16);
      return 0;
    case 2:
      *e = 0x02000000u | (uint32_t(b1) << 16) | (uint32_t(b2) << 8);
      return 0;
    case 3:
      *e = 0x03000000u | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
      return 0;
    case 4: {
      // T7 grows down towards end_t2. The offset shares the entry with the length and has to fit
      // into 24 bits.
      int32_t start = h->first_t7 - 4;
      if (start < h->end_t2) {
        std::snprintf(detail, sizeof detail, "cache07&%ld&?&", static_cast<long>(h->end_t7 - h->end_t2));
        return wucp_report_stop(WUCPETOOLONG, 'C', wucpml_id, 15, __LINE__, "QOVPARAM(wuts/ccc/cache07) small", "F1A",
                                detail, -1, nullptr, 0);
      }
      h->first_t7 = start;
      unsigned char* p = wucpmp + start;
      p[0] = b1;
      p[1] = b2;
      p[2] = b3;
      p[3] = b4;
      *e = 0x04000000u | static_cast<uint32_t>(start);
      return 0;
    }
    default:
      std::snprintf(detail, sizeof detail, "%s&%d&%s&", name ? name : "", length, "CPCODELEN");
      return wucp_report(WUCPEINTERN, 'C', wucpml_id, 16, __LINE__, "field CPCODELEN ill.value [1..4]", "F22", detail,
                         -1, nullptr, 0);
  }
}

// Uses the entry form of the four-byte case, length above a T7 offset. The limit of 126 keeps the
// top bit of the entry clear. The bytes are copied, so the caller's buffer is free afterwards.
int wucpeol__enter_out_long(int32_t t2, const char* name, uint32_t character, int length, const unsigned char* bytes,
                            int replace, int copy_on_write) {
  char detail[96];
  if (length < 5 || length > 126) {
    std::snprintf(detail, sizeof detail, "%s&%d&%s&", name ? name : "", length, "CPCODELEN");
    return wucp_report(WUCPEINTERN, 'C', wucpml_id, 17, __LINE__, "field CPCODELEN ill.value [5..126]", "F22", detail,
                       -1, nullptr, 0);
  }
  uint32_t* e = t3_entry_for(t2, character, copy_on_write, nullptr);
  if (!e) return WUCPETOOLONG;
  if (*e != 0 && replace != 1) return 0;
  WucpCccHeader* h = wucp_ccc();
  int32_t start = h->first_t7 - length;
  if (start < h->end_t2) {
    std::snprintf(detail, sizeof detail, "cache07&%ld&?&", static_cast<long>(h->end_t7 - h->end_t2));
    return wucp_report_stop(WUCPETOOLONG, 'C', wucpml_id, 18, __LINE__, "QOVPARAM(wuts/ccc/cache07) small", "F1A",
                            detail, -1, nullptr, 0);
  }
  h->first_t7 = start;
  std::memcpy(wucpmp + start, bytes, static_cast<size_t>(length));
  *e = (static_cast<uint32_t>(length) << 24) | static_cast<uint32_t>(start);
  return 0;
}

// Returns 0 if the rule is in place, 32 if no T3 table could be had, and 512 if the character is
// out of range or already has a different entry. Nothing existing is overwritten.
int wucpeo3__enter_out_rule_char(int32_t t2, uint32_t character, int rule, int parameter, int, int copy_on_write) {
  WucpCccHeader* h = wucp_ccc();
  if (character > static_cast<uint32_t>(h->max_enhanced_uchar)) return 512;
  uint16_t* t2e = wucp_t2(t2) + (character >> 7);
  // The short form for a whole block: 6 bits of parameter above 7 bits of rule. Parameter 3 and
  // rule 5 give 3 * 128 + 5 = 389.
  uint16_t block_rule = static_cast<uint16_t>(((parameter & 0x3F) << 7) | (rule & 0x7F));
  int32_t t3;
  if (*t2e == 0) {
    t3 = wucpn3__next_t3(t2e, copy_on_write);
    if (!t3) return 32;
  } else if ((*t2e & 0xC000) == WUCP_T2_RULE) {
    return (*t2e & 0x1FFF) == block_rule ? 0 : 512;
  } else if (*t2e & WUCP_T2_T3) {
    t3 = wucpn3__next_t3(t2e, copy_on_write);
    if (!t3) return 32;
  } else {
    return 512;
  }
  uint32_t* e = wucp_t3(t3) + (character & 127);
  uint32_t value =
      WUCP_T3_RULE | ((static_cast<uint32_t>(parameter) & 0xFFFF) << 8) | (static_cast<uint32_t>(rule) & 0x7F);
  if (*e == 0)
    *e = value;
  else if (*e != value)
    return 512;
  // When the last of 128 characters arrives and all entries agree, the T3 table is replaced by one
  // rule in the T2 slot. Characters should therefore come in ascending order. The parameter must
  // fit the 6 bits of the short form, and free_t3 must be empty because it can hold a single
  // table.
  if ((character & 127) == 127 && parameter < 64 && h->free_t3 == 0) {
    uint32_t* t = wucp_t3(t3);
    for (int i = 0; i < 128; ++i)
      if (t[i] != value) return 0;
    *t2e = static_cast<uint16_t>(WUCP_T2_RULE | block_rule);
    // Cleared before it is offered for reuse, since wucpml_alloc_t3 returns tables as they are.
    std::memset(t, 0, WUCP_T3_SIZE);
    h->free_t3 = t3;
    --h->noof_t3;
  }
  return 0;
}
