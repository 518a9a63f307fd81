// Loading one code page side into the cache: the base variant from the
// built-in segments, the further variants by copy on write, and the undo
// of a load that failed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wucpccc.h"
#include "wucpload.h"
#include "wucpml.h"
#include "wucpseg.h"

// Fills the lookup tables of one side of a code page and records their roots in the row's slots.
// wucpdl_load_code_page builds the base slot first, then has variant copy a finished root and read
// the page again under another filter. Each reading runs through wucpdl_read_code_page and
// wucpdl_load_from_F5 to wucpdl_load_segment, which calls itself for build lists and passes code
// points and rules on to be entered. The row and the cache header are shared by all steps, so a
// failed load has to put back the row as well as undo the tables.
unsigned char wucpdl_table_read = 0;

namespace {

// Only the pointer is kept, so the rows must stay in place until another list or null is set.
const WucpSegRow* g_extra_segments = nullptr;

// Active shift sequences of the four input slots, kept in the row's spare
// bytes (two bytes per slot).
constexpr size_t kShiftBytes = 8;

// The low four bits of the load types of a side's slots 0 to 3.
constexpr int kVariantTypes[4] = {5, 6, 9, 10};

// The low two bits of a filter choose the class: 1 passes class 1, 2 passes class 2, while 0 and 3
// pass both. Class 0, used for the page's own top segment, passes every filter.
bool class_allowed(int cls, int filter) {
  int bits = filter & 3;
  if (cls == 0) return true;
  if (cls == 1) return bits != 2;
  return bits != 1;
}

// Bits 4 and 8 of a filter choose the range: 4 alone keeps values up to 0x10FFFF, 8 alone those
// above, and neither or both keep everything. Filter 9 therefore means class 1 above 0x10FFFF.
bool range_allowed(uint32_t u, int filter) {
  int bits = filter & 12;
  if (bits == 4) return u <= 0x10FFFF;
  if (bits == 8) return u > 0x10FFFF;
  return true;
}

void count_entry(WucpCpSlot& s, int length) {
  ++s.entries;
  if (length > s.longest) s.longest = length;
}

// The name is five characters without a terminator, hence the precision in the formats.
int cpd_report(const char name[5]) {
  char msg[64], detail[64];
  std::snprintf(msg, sizeof msg, "in segment \"%5.5s\"not in F5 memory", name);
  std::snprintf(detail, sizeof detail, "%5.5s&%04ld/%02ld/%02ld&", name, 2014L, 9L, 30L);
  return wucp_report_stop(WUCPENOCONV, 'C', wucpdl_id, 40, __LINE__, msg, "CPD", detail, -1, nullptr, 0);
}

}  // namespace

void wucpdl_set_extra_segments(const WucpSegRow* rows) {
  g_extra_segments = rows;
}

const WucpSegRow* wucpdl_find_segment(const char name[5]) {
  if (g_extra_segments)
    for (const WucpSegRow* r = g_extra_segments; r->name[0] != ' ' && r->name[0] != 0; ++r)
      if (!std::memcmp(r->name, name, 5)) return r;
  return wucp_find_segment(name);
}

// Copied bytewise, so the spare bytes need no alignment. Only the input slots 0 to 3 have shift
// bits; for another slot this gives 0 and the setter below does nothing.
uint16_t wucpdl_slot_shifts(const WucpCpRow* row, int slot) {
  if (slot < 0 || slot > 3) return 0;
  uint16_t bits;
  std::memcpy(&bits, row->reserved164 + 2 * slot, 2);
  return bits;
}

void wucpdl_set_slot_shifts(WucpCpRow* row, int slot, uint16_t bits) {
  if (slot < 0 || slot > 3) return;
  std::memcpy(row->reserved164 + 2 * slot, &bits, 2);
}

// Enters the four lists of a segment through one helper, into t2 for an output slot and t1 for an
// input slot. The first error undoes the load and ends it.
int wucpdl_load_code_points(int load_type, WucpCpRow* row, const WucpCodePoints* seg, const char* name, int32_t t1,
                            int32_t t2, int filter, int replace_out, int replace_in, int cow) {
  int si = wucpdl_slot_of_load_type(load_type);
  if (si < 0) return WUCPEINTERN;
  bool out = si >= 4;
  WucpCpSlot& slot = row->slot[si];
  // Below a state table the characters belong to the unshifted state.
  int state = (!out && wucpdl_slot_shifts(row, si)) ? 0 : -1;
  // Answers 0 for a character that was entered and also for one that was left out, so the loops
  // below stop on real errors only.
  auto enter = [&](uint32_t u, int len, const unsigned char* b) -> int {
    wucp_count_read(WUCP_RS_CODEPOINTS);
    // Stands before the range filter, so the row learns its space even in a load that leaves
    // U+0020 out, such as one with filter 9. All four bytes are cleared first, so a shorter space
    // leaves nothing of a longer one.
    if (u == 0x20 && len <= 4) {
      std::memset(row->space, 0, 4);
      std::memcpy(row->space, b, static_cast<size_t>(len));
      row->space_len = static_cast<uint8_t>(len);
    }
    if (!range_allowed(u, filter)) return 0;
    int rc;
    if (out) {
      if (len <= 4)
        rc = wucpeo4__enter_out_4code(t2, name, u, len, b[0], len > 1 ? b[1] : 0, len > 2 ? b[2] : 0,
                                      len > 3 ? b[3] : 0, replace_out, cow);
      else
        rc = wucpeol__enter_out_long(t2, name, u, len, b, replace_out, cow);
      // Neither 128 nor 512 stops the load. On the output side 512 still counts as an entry and
      // 128 does not; on the input side neither is counted.
      if (rc == 128) return 0;
      count_entry(slot, len);
      return rc == 512 ? 0 : rc;
    }
    rc = wucpeic__enter_in_char(t1, name, u, cow, len, b, replace_in, state);
    if (rc == 128 || rc == 512) return 0;
    count_entry(slot, len);
    return rc;
  };
  for (uint32_t i = 0; i < seg->count1; ++i) {
    int rc = enter(seg->list1[i].u, 1, &seg->list1[i].code);
    if (rc) {
      wucpml_undo_load();
      return rc;
    }
  }
  for (uint32_t i = 0; i < seg->count2; ++i) {
    unsigned char b[2] = {seg->list2[i].b1, seg->list2[i].b2};
    int rc = enter(seg->list2[i].u, 2, b);
    if (rc) {
      wucpml_undo_load();
      return rc;
    }
  }
  for (uint32_t i = 0; i < seg->countN; ++i) {
    const WucpCpN& e = seg->listN[i];
    // The top byte carries the length in its low five bits, the other three bytes the character:
    // 0x03003042 is three bytes for U+3042. A length outside 1 to 4 is read as 1.
    int len = static_cast<int>((e.ul >> 24) & 0x1F);
    if (len < 1 || len > 4) len = 1;
    int rc = enter(e.ul & 0xFFFFFF, len, e.b);
    if (rc) {
      wucpml_undo_load();
      return rc;
    }
  }
  for (uint32_t i = 0; i < seg->countL; ++i) {
    const WucpCpL& e = seg->listL[i];
    // Here the whole top byte is the length, without the five-bit mask of the list before.
    int rc = enter(e.ul & 0xFFFFFF, static_cast<int>(e.ul >> 24), e.bytes);
    if (rc) {
      wucpml_undo_load();
      return rc;
    }
  }
  return 0;
}

// Finds the segment and acts by its kind. cls is the class given by the build row that named the
// segment, and depth is the number of build levels still allowed.
int wucpdl_load_segment(int load_type, WucpCpRow* row, const char name[5], int32_t t1, int32_t t2, int filter, int cls,
                        int replace_out, int replace_in, int depth, int cow) {
  const WucpSegRow* seg = wucpdl_find_segment(name);
  if (!seg) return cpd_report(name);
  wucpdl_table_read = 1;
  wucp_count_read(WUCP_RS_TCPSEG);
  switch (seg->kind) {
    case WUCP_SEG_BUILD: {
      // Ends the recursion when build lists name each other in a circle. Starting from depth 9,
      // nine nested levels are read and a tenth is refused.
      if (depth <= 0) {
        char detail[16];
        std::snprintf(detail, sizeof detail, "%5.5s", name);
        return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 41, __LINE__, "Too many rows in TCPSBUILD", "CPN", detail,
                                -1, nullptr, 0);
      }
      std::vector<WucpBuildRow> rows;
      for (const WucpBuildRow* r = static_cast<const WucpBuildRow*>(seg->segment); r->name[0] && r->name[0] != ' ';
           ++r) {
        // A list may have 100 rows; the 101st ends the load with an error.
        if (rows.size() == 100) {
          char detail[16];
          std::snprintf(detail, sizeof detail, "%5.5s", name);
          return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 42, __LINE__, "Too many rows in TCPSBUILD", "CPN",
                                  detail, -1, nullptr, 0);
        }
        rows.push_back(*r);
        wucp_count_read(WUCP_RS_TCPSBUILD);
      }
      // The low seven bits of attr give the order in which the parts are entered. A stable sort
      // keeps rows with the same number in the order of the list.
      std::stable_sort(rows.begin(), rows.end(),
                       [](const WucpBuildRow& a, const WucpBuildRow& b) { return (a.attr & 0x7F) < (b.attr & 0x7F); });
      for (const WucpBuildRow& r : rows) {
        if ((r.attr & WUCP_BUILD_OUTPUT_ONLY) && wucpdl_slot_of_load_type(load_type) < 4) continue;
        char sub[5];
        // The lookup compares all five bytes, so a shorter name has to be filled up with blanks.
        std::memset(sub, ' ', 5);
        for (int i = 0; i < 5 && r.name[i]; ++i) sub[i] = r.name[i];
        // Bits 7 to 9 give the class, bit 10 replace_out and bit 11 replace_in. With attr 0x0503
        // the row has order 3, class 2, replace_out 1 and replace_in 0.
        int c = static_cast<int>((r.attr >> 7) & 7);
        // The class filters only rules and code points. A nested build list is always opened, and
        // its own rows set the classes of their parts.
        int sub_class = (c == 2 || c == 3 || c == 4) ? 2 : 1;
        int rc = wucpdl_load_segment(load_type, row, sub, t1, t2, filter, sub_class, (r.attr >> 10) & 1,
                                     (r.attr >> 11) & 1, depth - 1, cow);
        if (rc) {
          wucpml_undo_load();
          return rc;
        }
      }
      return 0;
    }
    case WUCP_SEG_RULE: {
      if (!class_allowed(cls, filter)) return 0;
      wucp_count_read(WUCP_RS_RULES);
      const WucpRuleSeg* r = static_cast<const WucpRuleSeg*>(seg->segment);
      // The header packs the kind into its low seven bits and the two lengths into five bits each:
      // 0x313A is kind 58 with a start of 2 and an end of 3 bytes. Five bits can hold up to 31, so
      // both are capped at 20.
      int sl = static_cast<int>((r->header >> 7) & 0x1F), bl = static_cast<int>((r->header >> 12) & 0x1F);
      if (sl > 20) sl = 20;
      if (bl > 20) bl = 20;
      return wucpeor__enter_out_rule(static_cast<int>(r->header & 0x7F), load_type, row, name, t1, t2, filter,
                                     replace_out, replace_in, depth, cow, r->strt, sl, r->back, bl);
    }
    case WUCP_SEG_POINTS:
      if (!class_allowed(cls, filter)) return 0;
      return wucpdl_load_code_points(load_type, row, static_cast<const WucpCodePoints*>(seg->segment), name, t1, t2,
                                     filter, replace_out, replace_in, cow);
    default: {
      char detail[16];
      std::snprintf(detail, sizeof detail, "%5.5s", name);
      return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 43, __LINE__, "Illegal TCPSEG-KIND in F5", "CPN", detail, -1,
                              nullptr, 0);
    }
  }
}

int wucpdl_load_from_F5(int load_type, WucpCpRow* row, int32_t t1, int32_t t2, int filter, int cow) {
  wucpdl_table_read = 1;
  if (row->segment[0] == ' ' || row->segment[0] == 0) {
    char d1[8];
    std::snprintf(d1, sizeof d1, "%4.4s", row->id);
    return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 44, __LINE__, "code page is empty", "CPQ", d1, -1,
                            "&no segid&", -1);
  }
  // Starts with class 0, which no filter holds back, without replacement and with nine build
  // levels.
  return wucpdl_load_segment(load_type, row, row->segment, t1, t2, filter, 0, 0, 0, 9, cow);
}

int wucpdl_read_flat_file(const char id[4]) {
  wucpdl_table_read = 1;
  char name[501] = "S++++.CPA";
  int replaced = 0;
  // Puts the id in place of the plus signs, so page 1100 gives S1100.CPA.
  for (char* p = name; *p && replaced < 4; ++p)
    if (*p == '+') *p = id[replaced++];
  if (replaced < 4)
    return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 45, __LINE__, "profile \"wucp/file/codepage\" miss \"++++\"",
                            "CPF");
  FILE* f = std::fopen(name, "rb");
  if (f) {
    std::fclose(f);
    return 0;
  }
  // Saved at once, because later calls may change errno.
  int e = errno;
  wucpe__set_fs_error(e, name);
  char detail[32];
  std::snprintf(detail, sizeof detail, "%4.4s&%ld&", id, static_cast<long>(e));
  return wucp_report_stop(WUCPEIO, 'C', wucpdl_id, 46, __LINE__, "Cannot read flat file with database table", "CPA",
                          detail, -1, nullptr, 0);
}

// Source blank or 2 goes straight to the built-in segments; 0, 1, 3 and 4 do the same after a
// report, and any other source is refused. The flat file is tried only when the segments answer
// WUCPENOOBJ.
int wucpdl_read_code_page(int load_type, WucpCpRow* row, int32_t t1, int32_t t2, int filter, int cow) {
  char id[8];
  std::snprintf(id, sizeof id, "%4.4s", row->id);
  switch (row->source) {
    case ' ':
    case '2':
      break;
    case '0':
    case '1':
    case '3':
    case '4':
      wucp_report(WUCPEINTERN, 'C', wucpdl_id, 47, __LINE__, "cp shall be read from DB, but no DB interface compiled",
                  "CPF", id, -1, nullptr, 0);
      break;
    default:
      return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 48, __LINE__, "cp shall be read, but no source available",
                              "CPF", id, -1, nullptr, 0);
  }
  int rc = wucpdl_load_from_F5(load_type, row, t1, t2, filter, cow);
  if (rc == WUCPENOOBJ) rc = wucpdl_read_flat_file(row->id);
  return rc;
}

namespace {

// Derives slot t from the loaded slot s: copies the root, then reads the page again with copy on
// write, so tables shared with s are not altered. A slot that already has a root is left as it is
// and answers 0.
int variant(WucpCpRow* row, int s, int t, int filter) {
  WucpCccHeader* h = wucp_ccc();
  if (row->slot[t].root) return 0;
  bool out = s >= 4;
  int type = wucpdl_load_type_of_slot(t);
  uint16_t before = out ? h->noof_t3 : h->noof_t1;
  // Sized by how many tables fit below first_t2. Both the failure path and the normal path below
  // free the map again.
  wucpml_alloc(out ? h->first_t2 / WUCP_T3_SIZE : h->first_t2 / WUCP_T1_SIZE);
  int rc;
  int32_t root = 0;
  if (out) {
    rc = wucpml_alloc_t2(nullptr, &root);
    if (!rc) std::memcpy(wucp_t2(root), wucp_t2(row->slot[s].root), static_cast<size_t>(wucpml_t2_size()));
  } else {
    root = wucpml_copy_t1(row->slot[s].root);
    rc = root ? 0 : WUCPETOOLONG;
    if (root) wucpml_mark(root);
  }
  if (rc) {
    row->slot[t] = WucpCpSlot{};
    wucpml_free_map();
    wucpml_undo_load();
    return rc;
  }
  // The copy starts with the counts of its source, and the reading below adds to them.
  row->slot[t].entries = row->slot[s].entries;
  row->slot[t].longest = row->slot[s].longest;
  uint16_t shifts_before = wucpdl_slot_shifts(row, t);
  // Has to come before the reading: wucpdl_load_code_points looks at the shift bits of slot t to
  // decide whether the root is a state table.
  if (!out) wucpdl_set_slot_shifts(row, t, wucpdl_slot_shifts(row, s));
  rc =
      out ? wucpdl_read_code_page(type, row, 0, root, filter, 1) : wucpdl_read_code_page(type, row, root, 0, filter, 1);
  wucpml_free_map();
  if (rc) {
    row->slot[t] = WucpCpSlot{};
    if (!out) wucpdl_set_slot_shifts(row, t, shifts_before);
    wucpml_undo_load();
    return rc;
  }
  h = wucp_ccc();
  // The root is stored only after the reading succeeded, since a slot with a root is taken as
  // loaded from then on.
  row->slot[t].root = root;
  row->slot[t].added = (out ? h->noof_t3 : h->noof_t1) - before;
  return 0;
}

}  // namespace

int wucpdl_load_input_variant(WucpCpRow* row, int s, int t, int filter) {
  return variant(row, s, t, filter);
}
int wucpdl_load_output_variant(WucpCpRow* row, int s, int t, int filter) {
  return variant(row, s, t, filter);
}

// Type 22, for example, is 16 + 6 and gives slot 5, while type 7 fits no variant and gives -1.
int wucpdl_slot_of_load_type(int load_type) {
  if (load_type < 0 || load_type > 31) return -1;
  for (int v = 0; v < 4; ++v)
    if ((load_type & 15) == kVariantTypes[v]) return ((load_type & 16) ? 4 : 0) + v;
  return -1;
}

int wucpdl_load_type_of_slot(int slot) {
  return (slot >= 4 ? 16 : 0) | kVariantTypes[slot & 3];
}

// Makes sure the base slot of the side is loaded, then adds the variant asked for. When reading
// fails or the cache is too small, slots, shift bits and flags return to their state at entry and
// the tables are undone.
int wucpdl_load_code_page(int load_type, WucpCpRow* row) {
  const int target = wucpdl_slot_of_load_type(load_type);
  if (target < 0) {
    char detail[16];
    std::snprintf(detail, sizeof detail, "%d", load_type);
    return wucp_report_stop(WUCPEINTERN, 'C', wucpdl_id, 50, __LINE__, "illegal load type", "CPN", detail, -1, nullptr,
                            0);
  }
  wucpml_begin_load();
  WucpCccHeader* h = wucp_ccc();
  const bool out = target >= 4;
  // First slot of the side, 0 or 4. Load type 26 leads to slot 7, so base is 4 and the switch
  // below sees 3.
  const int base = target & 4;
  WucpCpSlot saved[8];
  std::memcpy(saved, row->slot, sizeof saved);
  unsigned char saved_shifts[kShiftBytes];
  std::memcpy(saved_shifts, row->reserved164, kShiftBytes);
  uint32_t saved_flags = row->flags;
  auto restore = [&] {
    std::memcpy(row->slot, saved, sizeof saved);
    std::memcpy(row->reserved164, saved_shifts, kShiftBytes);
    row->flags = saved_flags;
  };
  int rc = 0;
  if (!row->slot[base].root) {
    uint16_t before = out ? h->noof_t3 : h->noof_t1;
    int32_t root = 0;
    if (out)
      rc = wucpml_alloc_t2(nullptr, &root);
    else
      rc = wucpml_alloc_t1(nullptr, &root);
    if (rc) return rc;
    row->slot[base].entries = row->slot[base].longest = 0;
    // Filter 5 takes class 1 up to 0x10FFFF. No copy on write is needed, as the root is new and
    // shared with no other slot.
    rc = out ? wucpdl_read_code_page(wucpdl_load_type_of_slot(base), row, 0, root, 5, 0)
             : wucpdl_read_code_page(wucpdl_load_type_of_slot(base), row, root, 0, 5, 0);
    if (rc) {
      restore();
      wucpml_undo_load();
      return rc;
    }
    h = wucp_ccc();
    row->slot[base].root = root;
    row->slot[base].added = (out ? h->noof_t3 : h->noof_t1) - before;
    for (int k = base + 1; k < base + 4; ++k) row->slot[k].added = 0;
  }
  switch (target - base) {
    case 1:
      // Filter 6 adds the class 2 characters up to 0x10FFFF to the base.
      rc = variant(row, base, base + 1, 6);
      break;
    case 2:
      rc = variant(row, base, base + 2, 9);
      break;
    case 3:
      // The last variant is built on slot 2, not on the base, so that one has to exist first.
      // Filter 9 brings class 1 above 0x10FFFF, then filter 2 brings class 2 of every range.
      rc = variant(row, base, base + 2, 9);
      if (!rc && !wucp_ccc()->overflow) rc = variant(row, base + 2, base + 3, 2);
      break;
    default:
      break;
  }
  h = wucp_ccc();
  // Checked before rc, so that a load which ran out of room is reported as a cache size problem,
  // whatever code the variant gave.
  if (h->first_t2 < h->end_t1 || h->overflow) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "cachesize&%ld&?&", static_cast<long>(h->length));
    int r = wucp_report_stop(WUCPETOOLONG, 'C', wucpdl_id, 49, __LINE__,
                             "T1+T3 overlap with T2 after loading code page", "F1A", detail, -1, nullptr, 0);
    restore();
    wucpml_undo_load();
    return r;
  }
  if (rc) {
    // Takes back everything this call put into the row, including a base slot or a slot 2 that was
    // finished before the failing step.
    restore();
    wucpml_undo_load();
  }
  return rc;
}
