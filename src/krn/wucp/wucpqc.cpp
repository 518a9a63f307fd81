// Cache diagnostics: the framed dump, section by section, and the
// consistency check run after every initialisation.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "wucpccc.h"

namespace {

// Read counters per table row: header, waiting to be added, process total,
// since the last dump.
constexpr int kTables = 32;
// Rows run in step with kHeaderIndex: position t in both arrays describes the same table, so an
// insertion or a swap has to be made in both. A row whose index is -1 has no counter, shows zeros
// and is printed only with section bit 0x20.
const char* const kTableNames[kTables] = {
    "TCP00", "TCP00A", "TCP01", "TCP09",     "TCP0C",      "TCP0D",   "TCPDB",       "TCP0F",
    "TCP0F", "TCP0F",  "TCP0I", "TCPSBUILD", "TCPSEG",     "TCPSPTL", "TCPSPTS",     "TCPSRULE",
    "TCP02", "TCP03",  "TCP07", "TCP08",     "TCP0A",      "TCP0B",   "TCP0E",       "TCP0G",
    "TCP0H", "TCP0J",  "TCP0K", "TCP0L",     "UMGCOMCHAR", "UMGPMIG", "UMGSETTINGS", "UMGLANGCP",
};
// Header counter (row 0 of the read statistics) behind each table row, -1 none.
const int kHeaderIndex[kTables] = {
    WUCP_RS_TCP00,
    -1,
    WUCP_RS_TCP01,
    -1,
    -1,
    -1,
    WUCP_RS_TCPDB,
    -1,
    -1,
    -1,
    WUCP_RS_TCP0I,
    WUCP_RS_TCPSBUILD,
    WUCP_RS_TCPSEG,
    WUCP_RS_TCPSPTL,
    WUCP_RS_TCPSPTS,
    WUCP_RS_TCPSRULE,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
    -1,
};
// Indexed by statistics row and header counter. The dump adds the count still pending in
// wucpmc_proc_stats on top, so a count belongs here only once it has left the pending statistics;
// otherwise it would show twice.
int32_t g_process_total[2][15];
// May be negative between dumps: read_stats_section stores minus the pending count here, so that
// the sum of both starts again at zero.
int32_t g_since_last[2][15];

// Formats one dump line into a stack buffer and hands it to the writer with its length and without
// a line end. Text beyond 99 characters is cut, and a null writer drops the line.
class Out {
 public:
  explicit Out(WucpLineWriter w) : w_(w) {}
  // The format positions are 2 and 3 because the implicit object argument counts as the first one.
  void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[100];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A negative result is an encoding error, and the line is dropped.
    if (n < 0) return;
    // vsnprintf returns the length the full text would have needed, so a line of 130 characters
    // gives 130 although only 99 are in the buffer. Without the limit the writer would read past
    // the end.
    if (n > 99) n = 99;
    if (w_) w_(buf, n);
  }

 private:
  WucpLineWriter w_;
};

// Names the process state, which is a different thing from the version stored in the block (see
// memory_state). A number without a case, such as 3, gives "not good".
const char* state_name(int s) {
  switch (s) {
    case 0:
      return "fresh";
    case 1:
      return "init_started";
    case 2:
      return "initialized";
    case 4:
      return "wrong_version";
    case 5:
      return "reinitialize";
    default:
      return "not good";
  }
}

// The version field also tells how far the block has been built: two special values mark the
// intermediate stages, and any other foreign value counts as "not good".
const char* memory_state(int32_t version) {
  if (version == WUCP_VERSION) return "initialized";
  if (version == WUCP_VERSION_HALF) return "half-cooked";
  if (version == WUCP_VERSION_3Q) return "three-quarter cooked";
  return "not good";
}

// Starts with what can be told in any state and goes on to the layout only when this process is
// initialized. Bit 0x20 adds the older state changes.
void memory_section(Out& out, unsigned sections) {
  const WucpCccHeader* h = wucp_ccc();
  // The precision limits the read to 11 bytes, so the header field needs no terminating null. The
  // other fixed-length fields in this dump are printed the same way.
  out("-----------------%-*.*s---", 11, 11, h->eyecatcher);
  out("| Char code cache");
  out("| kind of memory             %-*.*s", 12, 12, h->kind_of_memory);
  int s = WucpCccState;
  if (s == 1 || s == 2 || s == 4 || s == 5) out("| state of memory    %15.15s", memory_state(h->version));
  out("| state of process   %15.15s  (since %14.14s)", state_name(s), WucpCccStateHistory[0].since);
  // Entry 0 of the history was printed on the line above; entries 1 to 6 follow here.
  if (sections & 0x20)
    for (int i = 1; i < 7; ++i)
      out("|            after   %15.15s  (since %14.14s)", state_name(WucpCccStateHistory[i].state),
          WucpCccStateHistory[i].since);
  if (s != WUCP_CCC_INITIALIZED) return;
  out("| address             0x%08lx  %s", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(wucpmp)),
      "(read-write)");
  for (int i = 1; i < 5; ++i)
    if (h->seen_at[i]) out("|   also seen at      0x%08lx", static_cast<unsigned long>(h->seen_at[i]));
  out("| noof char codes   %9d", h->noof_cp);
  out("| max qov code      %9d", h->max_qov_code);
  out("| max enhanced uchar%9d", h->max_enhanced_uchar);
  out("| TCP01 mappings    %9d", h->tcp01_count);
  out("| Unused TCP00 entries %6d", h->free_tcp00);
  // 25 places plus the terminator, which is set once here because wucpmi__bar writes exactly 25
  // characters and no null.
  char bar[26];
  long len = h->length;
  bar[25] = 0;
  wucpmi__bar(bar, h->first_t1, h->end_t1, len);
  out("| start of CCCT1  %8ld |---            %*.*s", static_cast<long>(h->first_t1), 25, 25, bar);
  out("| noof char CCCT1s      |--| %7d", h->noof_t1);
  // The T3 line repeats the T1 bar because T3 tables live in the same area; the consistency check
  // numbers them as two per T1 slot.
  out("| noof char CCCT3s      |--| %7d       %*.*s", h->noof_t3, 25, 25, bar);
  out("| end   of CCCT1  %8ld |---", static_cast<long>(h->end_t1));
  wucpmi__bar(bar, h->end_t1, h->first_t2, len);
  out("| free                  ---|%8ld bytes %*.*s", static_cast<long>(h->first_t2 - h->end_t1), 25, 25, bar);
  out("| start of CCCT2  %8ld |---", static_cast<long>(h->first_t2));
  wucpmi__bar(bar, h->first_t2, h->end_t2, len);
  out("| noof char CCCT2s      ---| %7d       %*.*s", h->noof_t2, 25, 25, bar);
  out("| end   of CCCT2  %8ld |---", static_cast<long>(h->end_t2));
  wucpmi__bar(bar, h->end_t2, h->first_t7, len);
  out("| free                  ---|%8ld bytes %*.*s", static_cast<long>(h->first_t7 - h->end_t2), 25, 25, bar);
  out("| start of long c.%8ld |---", static_cast<long>(h->first_t7));
  wucpmi__bar(bar, h->first_t7, h->end_t7, len);
  out("| for long chars        ---|%8ld bytes %*.*s", static_cast<long>(h->end_t7 - h->first_t7), 25, 25, bar);
  out("| end   of long c.%8ld |---", static_cast<long>(h->end_t7));
  out("| length          %8ld", static_cast<long>(h->length));
  // Shown only when the configured size differs from the space between the end of the T2 area and
  // the end of the long characters.
  if (h->cache07 != h->end_t7 - h->end_t2) out("| TCP07 area size %9ld", static_cast<long>(h->cache07));
}

// Prints one summary line per code page row and one detail line per loaded variant. Slots 0 to 3
// hold the input variants and slots 4 to 7 the output variants; a root of 0 means that the slot is
// not loaded.
void code_page_section(Out& out, unsigned sections) {
  const WucpCccHeader* h = wucp_ccc();
  out("| legend: in/out = root table of each loaded variant (T1 number / T2 offset)");
  out("|         T1 T2 T3 = tables added by the loads, chars = entries entered");
  out("|         maj,min = NLS kind and sub-kind, w = width in bits, c = byte class");
  out("|         flags = flag word, seg = built-in segment");
  out("| code page   T1  T2  T3  in.chars out.chars  maj,min   w c  flags    seg");
  out("| ---------  --- --- ---  -------- ---------  --------- -- -  -------- -----");
  const WucpCpRow* rows = wucp_rows();
  for (int i = 0; i < h->noof_cp; ++i) {
    const WucpCpRow& r = rows[i];
    long t1 = 0, t3 = 0, in_chars = 0, out_chars = 0;
    bool loaded = false;
    for (int k = 0; k < 4; ++k) {
      t1 += r.slot[k].added;
      in_chars += r.slot[k].entries;
      loaded |= r.slot[k].root != 0;
    }
    // Tables added by the output variants are summed separately and appear in the T3 column.
    for (int k = 4; k < 8; ++k) {
      t3 += r.slot[k].added;
      out_chars += r.slot[k].entries;
      loaded |= r.slot[k].root != 0;
    }
    // Rows without a loaded variant are left out unless bit 0x20 asks for everything.
    if (!loaded && !(sections & 0x20)) continue;
    out("| %-4.4s       %4ld %3d %3ld  %8ld %9ld  %4d,%-4d %2d %1d  %08x %-5.5s", r.id, t1, 0, t3, in_chars, out_chars,
        r.nls_kind, r.minor, r.width, r.byte_class, r.flags, r.segment);
    // The slot number gives direction and variant: slot 6 is printed as "out variant 2".
    for (int k = 0; k < 8; ++k)
      if (r.slot[k].root)
        out("|      %s variant %d: root %8d, %7d chars, %4d tables, longest %3d", k < 4 ? "in " : "out", k % 4,
            r.slot[k].root, r.slot[k].entries, r.slot[k].added, r.slot[k].longest);
  }
}

// Prints the counters and also restarts the "since last" column, so calling it changes what the
// next dump shows. The cache column comes from the shared header, while the others combine the
// pending count with the totals of this process.
void read_stats_section(Out& out, unsigned sections) {
  const WucpCccHeader* h = wucp_ccc();
  out("| read statistic      total    in thread  in process        for");
  out("| table name          cache   shm update     process   since last");
  for (int t = 0; t < kTables; ++t) {
    int idx = kHeaderIndex[t];
    long cache = idx >= 0 ? h->read_stats[0][idx] : 0;
    long pending = idx >= 0 ? wucpmc_proc_stats.read[0][idx] : 0;
    long process = idx >= 0 ? g_process_total[0][idx] + pending : 0;
    long since = idx >= 0 ? g_since_last[0][idx] + pending : 0;
    if (cache || pending || process || since || (sections & 0x20))
      out("| %-16.16s %10ld  +%8ld %10ld %10ld", kTableNames[t], cache, pending, process, since);
    // Makes the next dump start from zero without touching the pending count. With 5 pending, -5
    // is stored; if 8 are pending next time, the column shows 3. It also shows 3 if those 8 have
    // meanwhile been moved here by wucpmi_count_since_last. This happens for rows that were not
    // printed, too.
    if (idx >= 0) g_since_last[0][idx] = -pending;
  }
}

void reorg_section(Out& out) {
  const WucpCccHeader* h = wucp_ccc();
  out("| layout version   %9ld", static_cast<long>(h->version));
  // The stamps have 16 characters ending in "00" (see wucpqc__valid_timestamp); only the first 14
  // are shown.
  out("| creation date    %-*.*s", 14, 14, h->createdate);
  out("| last reorg date  %-*.*s", 14, 14, h->lastreorgdate);
  out("| reorg_version     %9ld", static_cast<long>(h->reorg_version));
  out("| noof_reorgs       %9ld", static_cast<long>(h->noof_reorgs));
  out("| reorg_done        %9s", h->reorg_done ? "TRUE" : "FALSE");
  out("| reorg_reason      %-*.*s", 36, 36, h->reorg_reason);
  out("| created by        %9ld (parent PId %ld)", static_cast<long>(h->created_by),
      static_cast<long>(h->created_by_parent));
  // A process number of 0 means that nobody has invalidated the block, so the line is left out.
  // The reorganizer below is treated alike.
  if (h->inval_by)
    out("| invalidated by    %9ld (parent PId %ld)", static_cast<long>(h->inval_by),
        static_cast<long>(h->inval_by_parent));
  if (h->reorg_by)
    out("| reorganized by    %9ld (parent PId %ld)", static_cast<long>(h->reorg_by),
        static_cast<long>(h->reorg_by_parent));
  out("| dd_reorg_version  %9ld", static_cast<long>(h->dd_reorg_version));
  out("| noof_dd_reorgs    %9ld", static_cast<long>(h->noof_dd_reorgs));
  out("| dd_reorg_done     %9s", h->dd_reorg_done ? "TRUE" : "FALSE");
  out("| overflow          %9ld", static_cast<long>(h->overflow));
  out("| attaches          %9ld", static_cast<long>(h->attaches));
}

void object_section(Out& out) {
  const WucpCccHeader* h = wucp_ccc();
  // The texts are placed so that kinds[i] belongs to conv_stats[i]. The first two counters are
  // printed with their own labels, and the loop starts at 2.
  static const char* const kinds[] = {"lookups",     "create object", "clone tab",    "clone l_tab", "clone mbconv",
                                      "clone mbget", "clone unicode", "clone direct", "clone other"};
  out("| lookups           %9ld +%20ld", static_cast<long>(h->conv_stats[0]),
      static_cast<long>(wucpmc_proc_stats.conv[0]));
  out("| create object     %9ld +%20ld", static_cast<long>(h->conv_stats[1]),
      static_cast<long>(wucpmc_proc_stats.conv[1]));
  for (int i = 2; i < 9; ++i)
    out("|   %-16.16s%9ld +%20ld", kinds[i], static_cast<long>(h->conv_stats[i]),
        static_cast<long>(wucpmc_proc_stats.conv[i]));
}

// Turns a language list kept in the cache block into printable text. Only state 2 has text to
// read, at offset from the start of the block. The result is either a constant or buf itself, so
// it must be used before buf is filled again.
const char* lang_text(int32_t state, int32_t offset, int32_t length, char* buf, size_t size) {
  if (state == 2) {
    if (length <= 0) return "<empty>";
    // The stored text is limited by its length, not by a null. Text too long for buf is cut, and
    // the closing quote is then lost.
    std::snprintf(buf, size, "\"%.*s\"", static_cast<int>(length), reinterpret_cast<const char*>(wucpmp + offset));
    return buf;
  }
  return state == 1 ? "<not possible>" : "<not initialized>";
}

void settings_section(Out& out) {
  const WucpCccHeader* h = wucp_ccc();
  char a[24], b[24];
  // The 64-bit counters become strings first, so that the line format can align them with %20s. A
  // signed 64-bit number takes at most 20 characters, which fits with its null.
  std::snprintf(a, sizeof a, "%" PRId64, h->bytes_in);
  std::snprintf(b, sizeof b, "%" PRId64, wucpmc_proc_stats.bytes_in);
  out("| conv.bytes (in) %20s +%20s", a, b);
  std::snprintf(a, sizeof a, "%" PRId64, h->bytes_out);
  std::snprintf(b, sizeof b, "%" PRId64, wucpmc_proc_stats.bytes_out);
  out("| conv.bytes(out) %20s +%20s", a, b);
  out("| fill.space(out)   %9ld%s", static_cast<long>(h->fill_space_out), h->fill_space_out ? "" : "   or unused");
  out("| fill.bytes(out)   %9ld%s", static_cast<long>(h->fill_bytes_out), h->fill_bytes_out ? "" : "   or unused");
  out("| trunc.bytes(in)   %9ld%s", static_cast<long>(h->trunc_bytes_in), h->trunc_bytes_in ? "" : "   or unused");
  out("| mbc_in_sbcs       %9d", h->option1);
  out("| mbc_copy          %9ld", static_cast<long>(h->mbc_copy));
  static const char* const gui[] = {"yes", "user_choice", "never", "enforce", "automatic"};
  // The range is tested before the value is used as an index, so a damaged setting prints "?" and
  // does not read outside the array.
  out("| utf8gui           %9s", h->utf8gui >= 0 && h->utf8gui <= 4 ? gui[h->utf8gui] : "?");
  out("| rtlinltr          %9s", h->rtlinltr ? "enable" : "disable");
  out("| bidi_ctrl_filter  %9s", h->bidi_ctrl_filter ? "enable" : "disable");
  out("| print_indic_digits%9s", h->print_indic_digits ? "enable" : "disable");
  out("| normalize_input   %9s", h->normalize_input ? "enable" : "disable");
  out("| cfont_cache_version %7d", h->cfont_cache_version);
  out("| ICUObjID          %9" PRIu64, static_cast<uint64_t>(0));
  out("| Legacy code page       %-*.*s", 4, 4, h->legacy_cp);
  out("| default country/language  %-*.*s", 12, 12, reinterpret_cast<const char*>(h->lang456));
  // Both lang_text calls share this buffer, which works because each out call has formatted its
  // line before the next one overwrites it.
  char buf[80];
  out("| processed languages (system)   %s",
      lang_text(h->proc_lang_state, h->proc_lang_offset, h->proc_lang_length, buf, sizeof buf));
  out("| processed languages (instance) %s", "<not initialized>");
  out("| logon languages                %s",
      lang_text(h->logon_lang_state, h->logon_lang_offset, h->logon_lang_length, buf, sizeof buf));
}

void language_section(Out& out) {
  out("| language to MB code page mapping");
  out("| DBMCPL_n_cached %9s", "no");
  out("| DBMCPL_m_cached %9s", "no");
}

void rfc_section(Out& out) {
  const WucpCccHeader* h = wucp_ccc();
  out("| RFC condensed list [CodePage-Languages]");
  char hex[64] = "", chars[20] = "";
  for (int i = 0; i < 14; ++i) {
    // Each byte takes three characters, and the null after it is overwritten by the next byte. 14
    // bytes need 42 characters plus the last null, well within hex.
    std::snprintf(hex + 3 * i, 4, "%02X ", h->rfc_list[i]);
    // Bytes outside 0x20 to 0x7E would disturb the line, so they appear as a dot.
    chars[i] = (h->rfc_list[i] >= 0x20 && h->rfc_list[i] < 0x7F) ? static_cast<char>(h->rfc_list[i]) : '.';
  }
  chars[14] = 0;
  out("| %s %s", hex, chars);
  out("| RFC legacy caller Language-Code Page list");
  out("|    not used in non-Unicode system.");
  out("| RFC Trace Switches: MDMP CodePages=%d. Conversions=%d.", 0, 0);
}

// Prints the lists kept in the header. The counts are shown as stored, but the loops stop at fixed
// limits, so a damaged count cannot make them run on.
void lists_section(Out& out) {
  const WucpCccHeader* h = wucp_ccc();
  out("| TCPDB_count     %9ld", static_cast<long>(h->TCPDB_count));
  out("| db_cp_count     %9ld", static_cast<long>(h->db_cp_count));
  // Ten code pages per line and at most 50 in all: 23 entries give lines of 10, 10 and 3.
  for (int i = 0; i < h->db_cp_count && i < 50; i += 10) {
    char line[64] = "";
    for (int j = i; j < i + 10 && j < h->db_cp_count; ++j) {
      size_t n = std::strlen(line);
      // Entries are four characters each, packed without separators or nulls, so entry j starts at
      // 4 * j. Each one adds five characters to the line, at most 50 of its 64.
      std::snprintf(line + n, sizeof line - n, " %.4s", h->tcpdb_list + 4 * j);
    }
    out("|  %s", line);
  }
  out("| noof_iso2022_p. %d", h->noof_iso2022);
  for (int i = 0; i < h->noof_iso2022 && i < 10; ++i) {
    const WucpStrtBack& sb = h->strt_back[i];
    // At most 10 bytes are shown as 20 hex digits, which also fills the %-20s column. The cast to
    // unsigned char keeps a byte such as 0x8E from being sign-extended to FFFFFF8E, of which only
    // "FF" would fit.
    char a[32] = "", b[32] = "";
    for (int j = 0; j < sb.strt_len && j < 10; ++j)
      std::snprintf(a + 2 * j, 3, "%02X", static_cast<unsigned char>(sb.strt[j]));
    for (int j = 0; j < sb.back_len && j < 10; ++j)
      std::snprintf(b + 2 * j, 3, "%02X", static_cast<unsigned char>(sb.back[j]));
    out("|   %2d STRT %-20s BACK %-20s", i, a, b);
  }
  out("| loaded_f1_count %d", h->loaded_f1_count);
  for (int i = 0; i < h->loaded_f1_count && i < 70; ++i)
    out("|   %2d hash %08x offset %9d", i, h->loaded_f1[i].hash, h->loaded_f1[i].offset);
  out("| ruleInfo_count  %d", h->range_count);
}

// Tells for each code page where its data came from and the longest character over all its
// variants. Rows that are not loaded are listed as well, unlike in code_page_section.
void segment_section(Out& out) {
  const WucpCccHeader* h = wucp_ccc();
  out("| about segments");
  const WucpCpRow* rows = wucp_rows();
  for (int i = 0; i < h->noof_cp; ++i) {
    const WucpCpRow& r = rows[i];
    const char* src;
    switch (r.source) {
      case '2':
      case ' ':
        // Both codes depend on the segment name: a blank first character means that no built-in
        // segment is known for the row.
        src = r.segment[0] != ' ' ? "F5-memory" : "no information";
        break;
      case '0':
        src = "TCPSEG db table";
        break;
      case '1':
        src = "old db tables TCP02/03/07";
        break;
      case '3':
        src = "both tables in db";
        break;
      case '4':
        src = "  elsewhere";
        break;
      default:
        src = "no information";
        break;
    }
    int longest = 0;
    // Input and output slots are taken together; a row without any entries stays at 0.
    for (const WucpCpSlot& s : r.slot)
      if (s.longest > longest) longest = s.longest;
    out("| %-4.4s %-26s ISO-2022: %s max.len %3d", r.id, src, r.nls_kind == 2 ? "yes" : "no ", longest);
  }
}

// Messages of the consistency check go to stderr through here and not to a line writer. As a free
// function it has no object argument, so the format positions are 1 and 2.
void err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char* fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // As in Out, the returned length may exceed the buffer, so it is limited to the 159 characters
  // really stored.
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  wucpe__write_to_stderr(buf, n);
}

}  // namespace

// Adds a count to both process arrays. Nothing is range-checked: row must be 0 or 1 and index 0 to
// 14.
void wucpmi_count_since_last(int row, int index, int32_t count) {
  g_process_total[row][index] += count;
  g_since_last[row][index] += count;
}

// Clears both arrays together. The pending counts in wucpmc_proc_stats are not touched and
// therefore still show up in the next dump.
void wucpmi_reset_counters(void) {
  std::memset(g_process_total, 0, sizeof g_process_total);
  std::memset(g_since_last, 0, sizeof g_since_last);
}

// Swallows a line: the text is copied into a local buffer and the result is 0 for any length. The
// text must still be readable for length bytes, up to 255.
int wucpmi__discard_line(const char* text, int length) {
  char buf[256];
  if (length < 0) length = 0;
  if (length > 255) length = 255;
  std::memcpy(buf, text, static_cast<size_t>(length));
  buf[length] = 0;
  return 0;
}

// Draws the part from a to b of a block of length c as 25 characters, without a terminating null.
// Each character stands for two half steps, so positions are scaled to 0 to 50: '/' is a cell
// whose second half is used, '\' one whose first half is used. For a=30, b=70, c=100 the half
// steps are 15 and 35, giving 7 '_', '/', 9 'X', '\' and 7 '_'.
void wucpmi__bar(char out[25], long a, long b, long c) {
  // Bounds out of order or an empty block give question marks; this also keeps c from being 0 in
  // the divisions below.
  if (c < 1 || a < 0 || a > b || b > c) {
    std::memset(out, '?', 25);
    return;
  }
  // Calculated in double because the product with 50 could overflow where long has 32 bits.
  long d = static_cast<long>(static_cast<double>(a) * 50.0 / static_cast<double>(c));
  long e = static_cast<long>(static_cast<double>(b) * 50.0 / static_cast<double>(c));
  long lead = d / 2;
  bool slash = d % 2 != 0;
  // Full cells lie between the start rounded up and the end rounded down to whole cells.
  long x = e / 2 - (d + 1) / 2;
  bool back = e % 2 != 0;
  long trail = 25 - (e + 1) / 2;
  // Start and end fall on the same odd half step, for example both 15, which gives x = -1. One '/'
  // is kept for the shared cell; drawing '\' as well would take a second place.
  if (x < 0 && back) {
    x = 0;
    back = false;
  }
  if (x < 0) x = 0;
  // Start and end fall on the same cell boundary, so nothing would be visible. One mark is forced
  // so that even an empty area can be located: '\' in the first place after it or, when the area
  // sits at the very end, '/' in the last place before it.
  if (!slash && x == 0 && !back) {
    if (trail > 0) {
      --trail;
      back = true;
      // the '\' takes the first trailing place
    } else if (lead > 0) {
      --lead;
      slash = true;
    }
  }
  int p = 0;
  for (long i = 0; i < lead && p < 25; ++i) out[p++] = '_';
  if (slash && p < 25) out[p++] = '/';
  for (long i = 0; i < x && p < 25; ++i) out[p++] = 'X';
  if (back && p < 25) out[p++] = '\\';
  while (p < 25) out[p++] = '_';
}

// Checks a stamp of 14 digits followed by "00". Each digit is tested on its own, so this finds
// damaged text and not impossible dates: month 19 or day 39 pass. The chain stops at the first
// mismatch, so a null inside the field ends the reading.
bool wucpqc__valid_timestamp(const char* t) {
  auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  return in(t[0], '0', '2') && in(t[1], '0', '9') && in(t[2], '0', '9') && in(t[3], '0', '9') && in(t[4], '0', '1') &&
         in(t[5], '0', '9') && in(t[6], '0', '3') && in(t[7], '0', '9') && in(t[8], '0', '2') && in(t[9], '0', '9') &&
         in(t[10], '0', '5') && in(t[11], '0', '9') && in(t[12], '0', '5') && in(t[13], '0', '9') && t[14] == '0' &&
         t[15] == '0';
}

// Writes the framed dump. The low bits of sections choose the parts, and 0x20 only asks for more
// detail within them. The memory part works in any state, while the others need an initialized
// process because they follow counts and offsets in the header.
int wucpmi_dump_cache(unsigned sections, WucpLineWriter writer) {
  Out out(writer);
  // Without a block there is no header to read, so only a short frame is written.
  if (!wucpmp) {
    out("-----------------%-8s---", "WUCPCCCC");
    out("| Char code cache");
    out("| ");
    out("| <not allocated>");
    out("-----------------");
    return 0;
  }
  // Bit 0x008 is a shorthand for four other bits.
  if (sections & 0x008) sections |= 0x040 | 0x080 | 0x100 | 0x200;
  bool init = WucpCccState == WUCP_CCC_INITIALIZED;
  bool any = false;
  // Runs a wanted part and puts a ":" line before it unless it is the first one printed. With sep
  // false the part continues the one above. For sections 0x041 the result is memory, ":",
  // reorganization, settings directly after it, ":" and the lists.
  auto part = [&](bool wanted, auto fn, bool sep = true) {
    if (!wanted) return;
    if (any && sep) out(":");
    fn();
    any = true;
  };
  part(sections & 0x001, [&] { memory_section(out, sections); });
  part(init && (sections & 0x002), [&] { code_page_section(out, sections); });
  part(init && (sections & 0x004), [&] { read_stats_section(out, sections); });
  part(init && (sections & 0x040), [&] { reorg_section(out); });
  part(
      init && (sections & 0x200), [&] { object_section(out); }, false);
  part(
      init && (sections & 0x040), [&] { settings_section(out); }, false);
  part(init && (sections & 0x080), [&] { language_section(out); });
  part(init && (sections & 0x100), [&] { rfc_section(out); });
  part(init && (sections & 0x040), [&] { lists_section(out); });
  part(init && (sections & 0x010), [&] { segment_section(out); });
  out("-----------------");
  return 0;
}

// Checks the header and the free areas and counts errors and warnings. The writers and the number
// are ignored, as the messages go to stderr. The return value is 1 only when the check could not
// run; findings alone still give 0, so callers have to look at the counts.
int wucpqc_quality_check(WucpLineWriter, WucpLineWriter, WucpLineWriter, WucpLineWriter, int, long* errors,
                         long* warnings) {
  long e = 0, w = 0;
  // The header is read through a cast pointer, so a missing or misaligned block ends the check
  // before any field is touched.
  if (!wucpmp || reinterpret_cast<uintptr_t>(wucpmp) % 8 != 0) {
    if (!wucpmp)
      err("CCC cache is not allocated!  %p", static_cast<void*>(wucpmp));
    else
      err("wucpmp is not alligned!  %p", static_cast<void*>(wucpmp));
    err("wucpqc_quality_check aborted.");
    if (errors) *errors = 1;
    if (warnings) *warnings = 0;
    return 1;
  }
  const WucpCccHeader* h = wucp_ccc();
  auto L = [](int32_t v) { return static_cast<long>(v); };
  // The step through uint32_t keeps negative offsets at eight hex digits: -1 prints as FFFFFFFF
  // even where long has 64 bits.
  auto X = [](int32_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); };
  // The two intermediate build stages are only warnings; any other version that does not match is
  // an error.
  if (h->version == WUCP_VERSION_HALF) {
    err("CCC version is in half cooked state: %ld", L(h->version));
    ++w;
  } else if (h->version == WUCP_VERSION_3Q) {
    err("CCC version is in three-quarter cooked state: %ld", L(h->version));
    ++w;
  } else if (h->version != WUCP_VERSION) {
    err("CCC version is bad: %ld = 0x%lX", L(h->version), X(h->version));
    ++e;
  }
  if (!wucpqc__valid_timestamp(h->createdate)) {
    err("CCC createdate damaged: %*.*s", 16, 16, h->createdate);
    ++e;
  }
  if (!wucpqc__valid_timestamp(h->lastreorgdate)) {
    err("CCC lastreorgdate damaged: %*.*s", 16, 16, h->lastreorgdate);
    ++e;
  }
  if (h->reorg_version == 0) {
    err("CCC reorg_version too small: %ld", L(h->reorg_version));
    ++w;
  }
  if (h->reorg_done == 0) {
    wucpe__write_nothing("CCC reorg_done: FALSE: Still waiting for re-org.", 48);
    ++w;
  }
  unsigned char r0 = static_cast<unsigned char>(h->reorg_reason[0]);
  // A control character at the start means overwritten text and is an error, while a blank only
  // suggests a missing reason and is a warning. A null first byte passes without a message.
  if (r0 != 0 && r0 < 0x20) {
    const unsigned char* r = reinterpret_cast<const unsigned char*>(h->reorg_reason);
    err("CCC reorg_reason damaged: \"%-*.*s\" (0x%02X%02X%02X%02X...)", 36, 36, h->reorg_reason, r[0], r[1], r[2],
        r[3]);
    ++e;
  } else if (r0 == ' ') {
    err("CCC reorg_reason empty? \"%-*.*s\"", 36, 36, h->reorg_reason);
    ++w;
  }
  if (h->overflow != 0) {
    wucpe__write_nothing("CCC overflow not 'no': Still waiting for re-org.", 48);
    ++w;
  }
  long len = h->length;
  // A length below 170000 counts twice, as an error and as a warning. From 170000 to 399999 it is
  // only a warning, and above 16777216 (16 MiB) an error again.
  if (len < 170000) {
    err("CCC length too small: %ld", len);
    err("CCC length small: %ld", len);
    ++e;
    ++w;
  } else if (len < 400000) {
    err("CCC length small: %ld", len);
    ++w;
  } else if (len > 16777216) {
    err("CCC length too large: %ld", len);
    ++e;
  }
  if (h->cache07 > len / 2) {
    err("CCC cache07 too large: %ld", L(h->cache07));
    ++w;
  }
  if (h->first_t1 > len) {
    err("CCC: first_t1 > length: %9ld (0x%lX)", L(h->first_t1), X(h->first_t1));
    ++e;
  }
  // Table numbers are offsets divided by WUCP_T1_SIZE, so a boundary between two multiples would
  // not belong to any whole table.
  if (h->first_t1 % WUCP_T1_SIZE) {
    err("CCC: first_t1 not alligned for T1: %9ld (0x%lX)", L(h->first_t1), X(h->first_t1));
    ++e;
  }
  if (h->end_t1 < h->first_t1) {
    err("CCC: first_t1 > end_t1: %9ld (0x%lX) <=! %9ld (0x%lX)", L(h->first_t1), X(h->first_t1), L(h->end_t1),
        X(h->end_t1));
    ++e;
  }
  // These flags remember which boundaries failed, so that the scan of the free areas below is
  // skipped when its limits cannot be relied on.
  bool end_t1_ok = true, first_t2_ok = true, end_t2_ok = true, first_t7_ok = true;
  if (h->end_t1 > len) {
    err("CCC: end_t1 > length: %9ld (0x%lX)", L(h->end_t1), X(h->end_t1));
    ++e;
    end_t1_ok = false;
  }
  if (h->end_t1 % WUCP_T1_SIZE) {
    err("CCC: end_t1 not alligned for T1: %9ld (0x%lX)", L(h->end_t1), X(h->end_t1));
    ++e;
    end_t1_ok = false;
  }
  if (h->first_t2 > len) {
    err("CCC: first_t2 > length: %9ld (0x%lX)", L(h->first_t2), X(h->first_t2));
    ++e;
    first_t2_ok = false;
  }
  if (h->end_t2 < h->first_t2) {
    err("CCC: first_t2 > end_t2: %9ld (0x%lX) <=! %9ld (0x%lX)", L(h->first_t2), X(h->first_t2), L(h->end_t2),
        X(h->end_t2));
    ++e;
    // The order alone does not tell which of the two is wrong, so both are ruled out and neither
    // free area is scanned.
    first_t2_ok = end_t2_ok = false;
  }
  if (h->end_t2 > len) {
    err("CCC: end_t2 > length: %9ld (0x%lX)", L(h->end_t2), X(h->end_t2));
    ++e;
    end_t2_ok = false;
  }
  if (h->first_t7 > len) {
    err("CCC: first_t7 > length: %9ld (0x%lX)", L(h->first_t7), X(h->first_t7));
    ++e;
  }
  if (h->first_t7 < h->end_t2) {
    err("CCC: end_t2 > first_t7: %9ld (0x%lX) <=! %9ld (0x%lX)", L(h->end_t2), X(h->end_t2), L(h->first_t7),
        X(h->first_t7));
    ++e;
  }
  if (h->end_t7 < h->first_t7) {
    err("CCC: first_t7 > end_t7: %9ld (0x%lX) <=! %9ld (0x%lX)", L(h->first_t7), X(h->first_t7), L(h->end_t7),
        X(h->end_t7));
    ++e;
    first_t7_ok = false;
  }
  if (h->end_t7 > len) {
    err("CCC: end_t7 > length: %9ld (0x%lX)", L(h->end_t7), X(h->end_t7));
    ++e;
  }
  // Each T1 slot holds two T3 numbers. An area from slot 4 up to but not including slot 10 allows
  // 8 to 19, both included.
  long lo3 = 2L * (h->first_t1 / WUCP_T1_SIZE), hi3 = 2L * (h->end_t1 / WUCP_T1_SIZE) - 1;
  // 0 means that no such T3 table is noted, so only other values are compared with the area.
  if (h->frag_t3 && (h->frag_t3 < lo3 || h->frag_t3 > hi3)) {
    err("CCC: frag_t3 not in T1 area: %9ld <=! %9ld <=! %9ld", lo3, L(h->frag_t3), hi3);
    ++w;
  }
  if (h->free_t3 && (h->free_t3 < lo3 || h->free_t3 > hi3)) {
    err("CCC: free_t3 not in T1 area: %9ld <=! %9ld <=! %9ld", lo3, L(h->free_t3), hi3);
    ++w;
  }
  // The upper limit is the number of tables that would fit if the whole block held nothing else;
  // the T2 and T3 counts below are tested on the same idea.
  if (h->noof_t1 > len / WUCP_T1_SIZE) {
    err("CCC: noof_t1 too large: %ld", static_cast<long>(h->noof_t1));
    ++e;
  }
  if (h->noof_t2 > len / 1024) {
    err("CCC: noof_t2 too large: %ld", static_cast<long>(h->noof_t2));
    ++e;
  }
  if (h->noof_t3 > len / WUCP_T3_SIZE) {
    err("CCC: noof_t3 too large: %ld", static_cast<long>(h->noof_t3));
    ++e;
  }
  // The free areas are scanned only inside the allocated block and only
  // when their bounds are sound.
  auto zeros = [](long from, long to) {
    long n = 0;
    for (long i = from; i < to; ++i) n += wucpmp[i] == 0;
    return n;
  };
  // The scan is limited by the constant WUCP_CCC_LENGTH and not by h->length, because the header
  // value is itself under test here.
  if (end_t1_ok && first_t2_ok && h->end_t1 >= 0 && h->end_t1 <= h->first_t2 && h->first_t2 <= WUCP_CCC_LENGTH) {
    long n = zeros(h->end_t1, h->first_t2), total = h->first_t2 - h->end_t1;
    // Free space has to be all zero, so any other byte means that something was written outside
    // the used areas. An empty area gives 0 of 0 and passes.
    if (n != total) {
      err("CCC: free area 1 only %ld nulls in %ld bytes", n, total);
      ++e;
    }
  }
  if (end_t2_ok && first_t7_ok && h->end_t2 >= 0 && h->end_t2 <= h->first_t7 && h->first_t7 <= WUCP_CCC_LENGTH) {
    long n = zeros(h->end_t2, h->first_t7), total = h->first_t7 - h->end_t2;
    if (n != total) {
      err("CCC: free area 2 only %ld nulls in %ld bytes", n, total);
      ++e;
    }
  }
  // Settings and counters beyond their ranges are warnings.
  const struct {
    const char* name;
    int32_t value;
    int32_t most;
  } ranges[] = {
      {"mbc_copy", h->mbc_copy, 3},
      {"verbose", h->verbose, 2},
      {"err_trace", h->err_trace, 2},
      {"TCPDB_count", h->TCPDB_count, 30},
      {"db_cp_count", h->db_cp_count, 30},
      {"mb_cp_count", h->mb_cp_count, 30},
      {"loaded_f1_count", h->loaded_f1_count, 70},
  };
  // A value equal to its limit is still accepted; only larger ones are reported.
  for (const auto& r : ranges) {
    if (r.value > r.most) {
      err("CCC: %s strange value: %9ld (0x%lX)", r.name, L(r.value), X(r.value));
      ++w;
    }
  }
  // Either result pointer may be null when the caller does not need that count.
  if (errors) *errors = e;
  if (warnings) *warnings = w;
  return 0;
}
