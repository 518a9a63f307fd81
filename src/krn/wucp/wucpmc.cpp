// The converter cache: one offset-addressed block holding every table the
// converters need, its state word and history, the initialisation, the
// invalidation and reorganisation, and the numbered options.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qovplat.h"
#include "wucpccc.h"
#include "wucpuni.h"

// Keeps the converter cache at wucpmp together with the process-wide state that says whether the
// block can be used. wucpi_init obtains the block, lets wucpmc__build_ccc clear and fill it, and
// moves the state from FRESH through INIT_STARTED to INITIALIZED. Invalidation leaves the tables
// alone and clears reorg_done; the next wucpmc__reorganize then rebuilds the block in place and
// merges history and counters back from a copy of the old header. A failed read (WUCPEIO) leads to
// the REINITIALIZE state, from which wucpi_init, wucpr__reconnect or wucpmc__reorganize can lead
// back. Numbered options go to process variables or, once a block is active, to its header.
int32_t WucpCccState = WUCP_CCC_FRESH;
// Newest first: entry 0 describes the current state and wucpmc__set_state pushes the older ones
// down. The time stamps are 16 characters without a terminator, so they have to be printed with a
// precision and compared by length.
WucpCccStateRecord WucpCccStateHistory[7] = {
    {0, {'2', '0', '0', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', '0', '0'}}};
// Base of the block, null until wucpi_init gets one from the cache_alloc hook. Table positions are
// stored as offsets or table numbers relative to this address.
unsigned char* wucpmp = nullptr;
// This process's idea of the cache version, held against reorg_version in the header. If it is the
// larger one, the header is behind and gets raised before it is used again.
int32_t wucpmc_generation = 0;
// Above zero just while wucpi_init or wucpr__reconnect has a wucpmc__reorganize call running.
int32_t wucpmc_nesting = 0;
// Highest dd_reorg_version already handled here, so that wucpmc__reorganize acts once for each
// rise of the header value.
int32_t wucpmc_dd_seen = 0;
// Thirty blank-padded characters with no terminator, so it must be copied by length and not as a C
// string.
char wucpmc_initiator[30] = {'c', 'o', 'm', 'p', 'i', 'l', 'e', '_', 't', 'i', 'm', 'e', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
unsigned char wucpmc_explicit_init = 0;
// Options 18 and 19 set these without touching the header. wucpmc__reorganize loads both again
// from h->verbose, so a setting meant to last across it has to go through option 5.
bool wucpmc_verbose = false, wucpmc_detailed_verbose = false;
int32_t wucpmc_normalize_input = 0;
// Copied into the header by wucpmc__build_ccc, so a change through option 20 shows there from the
// next build on.
int32_t wucpmc_option20 = 1;
bool wucpmc_legacy_call = true;
WucpProcStats wucpmc_proc_stats;
unsigned char wucp_pseudo_hi, wucp_pseudo_lo, wucp_pseudo_u8[3], wucp_pseudo_u8_ok;
unsigned char wucp_pseudo2_hi, wucp_pseudo2_lo;

namespace {

// Upper limit for a length taken from an old header: wucpmc__reorganize keeps the old size only up
// to this value, because the build clears that many bytes.
long g_alloc_size = 0;  // bytes really allocated for the block
// Indexed by the option number itself, hence 15 slots for a highest index of 14.
bool g_db_switch[15];   // database switches of options 7 to 14
bool g_opt26, g_opt27;

// A field that the merge reads through the old header has to lie inside these bytes, because the
// build has cleared the block by then.
constexpr int kKeep = 8144;  // header bytes kept across a reorganisation

// Lays out a 64-column record: name in 8 columns, length in 9, then the reason from column 17 on,
// since 8 + 9 = 17. The reason must have 36 readable bytes and needs no terminator.
void syslog_size_record(const char* id, const char* reason36) {
  char text[65];
  std::memset(text, ' ', 64);
  text[64] = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%-8s%9ld", "WUCPCCC", static_cast<long>(wucp_ccc()->length));
  std::memcpy(text, buf, 17);
  if (reason36) std::memcpy(text + 17, reason36, 36);
  wucp_hooks.syslog('i', id, text);
}

// The three parts fill the 64 columns exactly: 53 for the text, 8 for the file name and 3 for the
// number, which must therefore have three characters.
void syslog_cqe(const char* number) {
  char text[65];
  wucp_pad_copy(text, "CCC in initialized state.", 53);
  std::memcpy(text + 53, "wucpmc.c", 8);
  std::memcpy(text + 61, number, 3);
  text[64] = 0;
  wucp_hooks.syslog(' ', "CQE", text);
}

char reorg_done_char() {
  return wucp_ccc()->reorg_done ? 'T' : 'f';
}

// Reads the parent number from the environment variable PPID. An unset variable gives 0, as does
// text that does not start with a number; more than 19 characters are cut off.
long parent_from_env() {
  const char* p = std::getenv("PPID");
  if (!p) return 0;
  char buf[20];
  std::strncpy(buf, p, 19);
  buf[19] = 0;
  return std::strtol(buf, nullptr, 10);
}

// A report answered by a rollback request has already been reported as
// "Tryed to ignore a rollback" by wucp_report; nothing more to do here.
int rollback_check(int rc) {
  return rc;
}

// Copies the listed fields of one header into another (arrays whole), so that what a rebuild keeps
// is one list of names instead of one statement per field.
template <auto... Fields>
void copy_fields(WucpCccHeader* to, const WucpCccHeader* from) {
  (std::memcpy(&(to->*Fields), &(from->*Fields), sizeof(from->*Fields)), ...);
}

using H = WucpCccHeader;

// The options every rebuild keeps.
void put_back_options(WucpCccHeader* h, const WucpCccHeader* old) {
  // Called for both kinds of rebuild. Fields on the longer list in carry_over_history, such as
  // option1 and mbc_copy, survive just when the old sizes are kept; otherwise they stay as the
  // build left them.
  copy_fields<&H::option16, &H::option17, &H::keep6288>(h, old);
}

// What a rebuild with the old sizes carries over unchanged: the mark, the history of creation,
// reorganisations and invalidations, and the running totals.
void carry_over_history(WucpCccHeader* h, const WucpCccHeader* old) {
  // lastreorgdate is left off the list on purpose of the comparison in wucpr__reconnect: the new
  // stamp set by the build must survive. seen_at is not carried over either, so after a rebuild it
  // starts again with the current address.
  copy_fields<&H::mark, &H::createdate, &H::reorg_version, &H::created_by, &H::created_by_parent, &H::reorg_by,
              &H::reorg_by_parent, &H::inval_by, &H::inval_by_parent, &H::noof_reorgs, &H::attaches, &H::fill_space_out,
              &H::fill_bytes_out, &H::trunc_bytes_in, &H::bytes_in, &H::bytes_out, &H::max_qov_code,
              &H::max_enhanced_uchar, &H::option1, &H::mbc_copy>(h, old);
  // The first two counters are carried over, the others added up.
  h->conv_stats[0] = old->conv_stats[0];
  h->conv_stats[1] = old->conv_stats[1];
}

// Adds instead of copying, so reads already counted in the rebuilt header are not lost.
void add_read_stats(WucpCccHeader* h, const WucpCccHeader* old) {
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 15; ++i) h->read_stats[r][i] += old->read_stats[r][i];
  h->pad408[0] += old->pad408[0];
  h->pad408[1] += old->pad408[1];
}

// Keeps the trace level and the two flags in step: level 1 sets the verbose flag alone, level 2 or
// more sets both, and 0 clears both.
void set_trace(int level) {
  wucpso__set_trace_level(level);
  wucpmc_verbose = level >= 1;
  wucpmc_detailed_verbose = level >= 2;
}

}  // namespace

// Moves entries 0 to 5 to places 1 to 6, which drops the oldest, and then fills entry 0. The
// ranges overlap, so memmove is needed. Setting the same state again still adds an entry with a
// new time, and wucpr__reconnect compares that time with the last reorganisation.
void wucpmc__set_state(int32_t state) {
  std::memmove(&WucpCccStateHistory[1], &WucpCccStateHistory[0], 6 * sizeof(WucpCccStateRecord));
  WucpCccStateHistory[0].state = state;
  wucp_hooks.timestamp(WucpCccStateHistory[0].since);
  WucpCccState = state;
}

// Checks that the code page rows end at or before end_t2, the upper limit of the table area. It
// goes by noof_cp, so it vouches just for rows already included in that count.
int wucpml_check_row_space(void) {
  WucpCccHeader* h = wucp_ccc();
  if (h->end_t2 >= 6560 + WUCP_ROW_SIZE * static_cast<long>(h->noof_cp)) return 0;
  char detail[64];
  std::snprintf(detail, sizeof detail, "cachesize&%ld&?&", static_cast<long>(h->length));
  return wucp_report(WUCPEINTERN, 'C', wucpml_id, 1, __LINE__, "QOVPARAM(wuts/ccc/cachesize) too small", "F24", detail,
                     -1, nullptr, 0);
}

// Fills the block from both ends. Header, code page rows, the TCP01 map and then the T1 tables sit
// at the bottom and grow upwards; T2 grows down from length - t7_size and T7 down from length. The
// version field marks progress: WUCP_VERSION_HALF, then WUCP_VERSION_3Q, and WUCP_VERSION at the
// very end, so a build that stops early can be told from a complete one.
int wucpmc__build_ccc(long length, long t7_size, long max_qov_code, const char* kind_of_memory) {
  // Everything in the block is lost here, so a caller that needs old values must copy them first,
  // and kind_of_memory must not point into the block. The table allocators hand out space without
  // clearing it and rely on these zeros.
  std::memset(wucpmp, 0, static_cast<size_t>(length));
  WucpCccHeader* h = wucp_ccc();
  h->option20 = wucpmc_option20;
  h->mark = WUCP_CCC_MARK;
  // The text has 11 characters, so the 12 bytes include the terminator; wucpmc__reorganize
  // compares all 12.
  std::memcpy(h->eyecatcher, ">>WUCPCCC<<", 12);
  wucp_pad_copy(h->kind_of_memory, kind_of_memory, 12);
  h->version = WUCP_VERSION_HALF;
  wucp_hooks.timestamp(h->createdate);
  wucp_hooks.timestamp(h->lastreorgdate);
  h->created_by = PlatProcessId();
  h->created_by_parent = static_cast<int32_t>(parent_from_env());
  h->noof_reorgs = 0;
  // A build made in the REINITIALIZE state counts as not yet done; wucpmc__reorganize sets the
  // flag itself once the rebuild has succeeded.
  h->reorg_done = WucpCccState == WUCP_CCC_REINITIALIZE ? 0 : 1;
  h->seen_at[0] = reinterpret_cast<uintptr_t>(wucpmp);
  // Cut to 16 bits: 65535 stays as it is, while 65536 would become 0.
  h->max_qov_code = static_cast<int32_t>(max_qov_code & 0xFFFF);
  h->max_enhanced_uchar = WUCP_MAX_ENHANCED_UCHAR;
  h->mbc_copy = 2;
  std::memset(h->tcpdb_list, ' ', sizeof h->tcpdb_list);
  std::memset(h->legacy_cp, ' ', 4);
  h->length = static_cast<int32_t>(length);
  h->cache07 = static_cast<int32_t>(t7_size);
  // Both areas start empty and grow down. With a length of 1000000 and a t7_size of 200000, T2
  // starts at 800000 and T7 at 1000000, and T7 may shrink its lower edge to 800000 but no further.
  h->first_t2 = h->end_t2 = static_cast<int32_t>(length - t7_size);
  h->first_t7 = h->end_t7 = static_cast<int32_t>(length);
  h->frag_t3 = h->free_t3 = h->overflow = 0;

  // An error here or in the loads below leaves the version short of WUCP_VERSION, and the callers
  // decide by the code: WUCPEIO can be tried again, other errors mean damage.
  int rc = wucpdl_load_TCP00_from_F5();
  if (rc) return rc;
  WucpCpRow* rows = wucp_rows();
  // Puts the rows in ascending byte order of their four-character id. Whole rows move, so a row
  // index taken before this point is no longer valid afterwards.
  std::sort(rows, rows + h->noof_cp,
            [](const WucpCpRow& a, const WucpCpRow& b) { return std::memcmp(a.id, b.id, 4) < 0; });
  h->tcp01_count = 0;
  // The map begins right behind the last row, so noof_cp must be final before this line.
  h->tcp01_offset = WUCP_ROWS_OFFSET + WUCP_ROW_SIZE * h->noof_cp;
  char rec[42];
  // 5 digits, 30 characters and 6 blanks make 41, which with the terminator fills rec exactly.
  std::snprintf(rec, sizeof rec, "%05ld%-30.30s%6s", 65278L, "from TCP01_last_qovcode_max", "");
  wucp_count_read(WUCP_RS_TCP01);
  wucpll_enter_TCP01_row(rec);
  // No internal 16-bit character table is built in: the map holds the
  // pseudo-row only.
  std::memset(h->field440, ' ', 4);
  rc = wucpll_read_TCPDB();
  if (rc) return rc;
  rc = wucpdl_legacy_code_page();
  if (rc) return rc;
  if (wucpmc_legacy_call) {
    if (wucpmc_verbose) std::fprintf(stderr, "read_RFCDES was called and returned OK without doing anything.\n");
    std::memset(h->rfc_list, 0, sizeof h->rfc_list);
  }
  h->version = WUCP_VERSION_3Q;
  // Three bytes for each map entry plus room for one more.
  long need = h->tcp01_offset + 3L * (h->tcp01_count + 1);
  // Rounded up to a multiple of WUCP_T1_SIZE, because a T1 table is addressed by its number, which
  // is its offset divided by that size. A need of two table sizes plus one byte gives three table
  // sizes.
  long t1 = (need + WUCP_T1_SIZE - 1) / WUCP_T1_SIZE * WUCP_T1_SIZE;
  h->first_t1 = h->end_t1 = static_cast<int32_t>(t1);
  // Leaving here keeps the version at WUCP_VERSION_3Q, so a later wucpmc__reorganize does not take
  // over the sizes of this block.
  if (need > h->end_t2) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "cachesize&%ld&?&", static_cast<long>(h->length));
    return wucp_report_stop(WUCPEINTERN, 'C', wucpmc_id, 2, __LINE__, "QOVPARAM(wuts/ccc/cachesize) too small", "F24",
                            detail, -1, nullptr, 0);
  }
  h->version = WUCP_VERSION;
  // Raised after the last step that can fail, so a broken-off build does not count as a new
  // generation.
  ++wucpmc_generation;
  h->reorg_version = wucpmc_generation;
  return 0;
}

// Brings the converter into use and returns 0 at once if it already is. REINITIALIZE with a block
// reuses that block; the FRESH and WRONG_VERSION states allocate and build one; DAMAGED and
// INIT_STARTED are refused. The state is settled after the version check, and the options taken
// from the environment follow that, because they need the final state.
int wucpi_init(int) {
  wucpe__reset_error_info();
  if (WucpCccState == WUCP_CCC_INITIALIZED) return 0;
  if (WucpCccState == WUCP_CCC_DAMAGED)
    return wucp_report_stop(WUCPEINTERN, 'C', wucpmc_id, 3, __LINE__, "char code converter damaged", "F36");
  // This state on entry means that an earlier call has not reached its end, for instance when
  // something called during the build comes back in here.
  if (WucpCccState == WUCP_CCC_INIT_STARTED)
    return wucp_report_stop(WUCPEINTERN, 'C', wucpmc_id, 4, __LINE__, "char code converter init loop", "F6P");
  // Remembered now because wucpmc__reorganize may change the state below. The REINITIALIZE state
  // itself is left standing during the retry, since the build and the reorganisation both look at
  // it.
  bool reinit = WucpCccState == WUCP_CCC_REINITIALIZE;
  if (reinit)
    std::fprintf(stderr, "Try CCC initialization in state: %d . (CCC not in reach.)\n", static_cast<int>(WucpCccState));
  else
    wucpmc__set_state(WUCP_CCC_INIT_STARTED);

  // The pseudo-character introducers read by the methods and the rules.
  wucp_pseudo_hi = 0xF8;
  wucp_pseudo_lo = 0xFD;
  wucp_pseudo2_hi = 0xF8;
  wucp_pseudo2_lo = 0xFC;
  {
    // The same two bytes as wucp_pseudo_hi and wucp_pseudo_lo, taken as one 16-bit unit. In UTF-8
    // it needs three bytes, EF A3 BD, which is why the buffer has that size. The ok flag is set
    // just when the conversion reports success.
    const uint16_t u = 0xF8FD;
    const uint16_t* ip = &u;
    unsigned char buf[3], *op = buf;
    if (wucp_U6_to_U8_mode(&ip, &u + 1, &op, buf + 3, 0) == 0) {
      std::memcpy(wucp_pseudo_u8, buf, 3);
      wucp_pseudo_u8_ok = 1;
    }
  }
  // Read before the build so that errors during it already go to the chosen output. With no active
  // block, option 6 reaches the error output alone and not the header, so it is applied a second
  // time near the end.
  if (const char* e = std::getenv("WUCP_ON_ERROR")) wucpso_set_option(6, std::strtol(e, nullptr, 10), -1);

  bool built = false;
  if (reinit && wucpmp) {
    std::fprintf(stderr, "In reinitialize state reuse shared memory at %p. CCC.reorg_done=%c.\n",
                 static_cast<void*>(wucpmp), reorg_done_char());
    // Lifts the header above this process's generation: with a generation of 5 and a header value
    // of 3 the header gets 6.
    if (wucpmc_generation > wucp_ccc()->reorg_version) wucp_ccc()->reorg_version = wucpmc_generation + 1;
  } else {
    void* block = nullptr;
    int attached = 0, reuse = 0;
    char kind[12];
    int rc = wucp_hooks.cache_alloc(&block, &attached, &reuse, kind, WUCP_CCC_LENGTH, 64);
    // A hook that returns 0 but delivers no block counts as a failure too.
    if (rc || !block) return rc ? rc : WUCPEINTERN;
    wucpmp = static_cast<unsigned char*>(block);
    g_alloc_size = WUCP_CCC_LENGTH;
    rc = wucpmc__build_ccc(WUCP_CCC_LENGTH, WUCP_CCC_T7, WUCP_MAX_QOV_CODE, "malloc");
    // A read error is not treated as damage: the block is kept and the state changes to
    // REINITIALIZE, so a later call can try again. A retry that fails the same way returns
    // quietly, without another history entry.
    if (rc == WUCPEIO) {
      if (reinit) return WUCPEIO;
      wucpmc__set_state(WUCP_CCC_REINITIALIZE);
      std::fprintf(stderr, "I/O error. Code page converter switched to reinitialize state. CCC.reorg_done=%c.\n",
                   reorg_done_char());
      return rollback_check(wucp_report_stop(WUCPEIO, 'C', wucpmc_id, 5, __LINE__,
                                             "Code page converter switched to reinitialize state.", "CQD"));
    }
    if (rc) {
      // wucpi_init refuses this state at its top, so further calls do not try the build again.
      wucpmc__set_state(WUCP_CCC_DAMAGED);
      std::fprintf(stderr, "CCC-cache init failed.\n");
      return rc;
    }
    syslog_size_record("E10", nullptr);
    built = true;
  }
  WucpCccHeader* h = wucp_ccc();
  // Counts the first use of the block by this process; a retry is not a new attachment.
  if (!reinit) ++h->attaches;
  bool stay_reinit = false;
  // The flag is 0 if a reused block was invalidated or if the build above ran in the REINITIALIZE
  // state. Kind 2 lets wucpmc__reorganize record the block address in seen_at.
  if (!h->reorg_done) {
    ++wucpmc_nesting;
    int rc = wucpmc__reorganize(2, -1);
    --wucpmc_nesting;
    h = wucp_ccc();
    if (rc) stay_reinit = true;
  }
  int result = 0;
  // Last gate before the state can become INITIALIZED here: a block whose build broke off still
  // carries one of the two interim versions and ends up in WRONG_VERSION.
  if (h->version != WUCP_VERSION) {
    char msg[80], d1[16], d2[16];
    std::snprintf(msg, sizeof msg, "CCC buffer version should be %9ld but is %9ld", static_cast<long>(WUCP_VERSION),
                  static_cast<long>(h->version));
    std::snprintf(d1, sizeof d1, "%9ld", static_cast<long>(WUCP_VERSION));
    std::snprintf(d2, sizeof d2, "%9ld", static_cast<long>(h->version));
    result = wucp_report_stop(WUCPEINTERN, 'C', wucpmc_id, 6, __LINE__, msg, "F37", d1, -1, d2, -1);
    std::fprintf(stderr, "%s\n", msg);
    wucpmc__set_state(WUCP_CCC_WRONG_VERSION);
  } else if (stay_reinit) {
    if (WucpCccState != WUCP_CCC_REINITIALIZE) wucpmc__set_state(WUCP_CCC_REINITIALIZE);
  } else {
    // Must be tested before the state is set below. After a successful wucpmc__reorganize the
    // state is already INITIALIZED and the change has been logged there, so this branch serves a
    // reused block whose reorg_done was set.
    if (WucpCccState == WUCP_CCC_REINITIALIZE) {
      std::fprintf(stderr, "Code page converter switched back to initialized state. CCC.reorg_done=%c.\n",
                   reorg_done_char());
      syslog_cqe("132");
    }
    wucpmc__set_state(WUCP_CCC_INITIALIZED);
  }
  WucpErrorHook = wucpe__error;
  {
    void* value = nullptr;
    void** outs[12] = {&value};
    // The parameter is looked up just to warn that it has no effect; the result of the report does
    // not change the return value.
    wucp_hooks.profile_read("wuts/ccc/max_qovcode", outs);
    if (value)
      wucp_report(WUCPEINTERN, 'C', wucpmc_id, 7, __LINE__, "QOVPARAM(wuts/ccc/max_qovcode) ignored", "CP6",
                  "wuts/ccc/max_qovcode not used", -1, nullptr, 0);
  }
  // Now that the block is active, option 6 also stores the value in the header.
  if (const char* e = std::getenv("WUCP_ON_ERROR")) wucpso_set_option(6, std::strtol(e, nullptr, 10), -1);
  // Option 5 has no effect without an active block, so unlike WUCP_ON_ERROR it would be pointless
  // to read this one before the build.
  if (const char* e = std::getenv("WUCPTRACE")) wucpso_set_option(5, std::strtol(e, nullptr, 10), -1);
  // wucpmc__reorganize runs this check itself after a rebuild, so it is needed here for a newly
  // built block.
  if (built) wucpmc__reinit_report();
  wucpmc_normalize_input = wucp_ccc()->normalize_input;
  return result;
}

// Marks the start as explicit and blanks the initiator before wucpi_init runs, so both are in
// place during the whole initialisation. If that fails, the old values return, and a later attempt
// starts from the same settings.
void wucpi_startup(void) {
  if (WucpCccState == WUCP_CCC_INITIALIZED) return;
  unsigned char flag = wucpmc_explicit_init;
  char initiator[30];
  std::memcpy(initiator, wucpmc_initiator, 30);
  wucpmc_explicit_init = 1;
  std::memset(wucpmc_initiator, ' ', 30);
  if (wucpi_init(-1) != 0) {
    wucpmc_explicit_init = flag;
    std::memcpy(wucpmc_initiator, initiator, 30);
  }
}

// Leaves the REINITIALIZE state without allocating anything. If reorg_done is set, the block must
// have been reorganised after this process entered the state; if not, the rebuild is done here.
// Either way the version has to match before the state becomes INITIALIZED.
int wucpr__reconnect(void) {
  if (WucpCccState == WUCP_CCC_INITIALIZED) return 0;
  if (WucpCccState != WUCP_CCC_REINITIALIZE || !wucpmp)
    return wucp_report_stop(WUCPENOCONV, 'C', wucpmc_id, 8, __LINE__, "CCC not proper initialized", "F34");
  WucpCccHeader* h = wucp_ccc();
  std::fprintf(stderr, "Try CCC reconnect at %p in state: %d . (CCC not in reach.)\n", static_cast<void*>(wucpmp),
               static_cast<int>(WucpCccState));
  bool raised = false;
  // If the header lags behind, it is lifted above the own generation, and the rebuild below then
  // runs as kind 2, which also records the block address; otherwise kind 1 leaves seen_at alone.
  if (wucpmc_generation > h->reorg_version) {
    h->reorg_version = wucpmc_generation + 1;
    raised = true;
  }
  std::fprintf(stderr, "In reinitialize state reuse shared memory at %p. CCC.reorg_done=%c.\n",
               static_cast<void*>(wucpmp), reorg_done_char());
  if (h->reorg_done) {
    // The stamps have fixed width with the largest unit first, so comparing bytes compares times.
    // A reorganisation stamped later than the state change gives -1 and the block is accepted; the
    // same stamp gives 0 and is refused like an older one.
    int cmp = std::memcmp(WucpCccStateHistory[0].since, h->lastreorgdate, 16);
    cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
    std::fprintf(stderr, "wucpr__reconnect: %14.14s <-> %14.14s\n", "h_ccc_state", "CCC.lastreorgdate");
    std::fprintf(stderr, "wucpr__reconnect: %14.14s <-> %14.14s  => %d\n", WucpCccStateHistory[0].since,
                 h->lastreorgdate, cmp);
    if (cmp >= 0) {
      std::fprintf(stderr, "wucpr__reconnect: database seems to be still offline and/or CCC not good.\n");
      return wucp_report_stop(WUCPENOCONV, 'C', wucpmc_id, 9, __LINE__, "DB offline and/or CCC not good", "F34");
    }
    std::fprintf(stderr, "wucpr__reconnect: I may work again.\n");
  } else {
    ++wucpmc_nesting;
    int rc = wucpmc__reorganize(raised ? 2 : 1, -1);
    --wucpmc_nesting;
    if (rc) return rc;
    h = wucp_ccc();
  }
  if (h->version == WUCP_VERSION) {
    std::fprintf(stderr, "Code page converter switched back to initialized state. CCC.reorg_done=%c.\n",
                 reorg_done_char());
    syslog_cqe("132");
    wucpmc__set_state(WUCP_CCC_INITIALIZED);
    wucpmc_normalize_input = h->normalize_input;
    return 0;
  }
  char msg[80], d1[16], d2[16];
  std::snprintf(msg, sizeof msg, "CCC buffer version should be %9ld but is %9ld", static_cast<long>(WUCP_VERSION),
                static_cast<long>(h->version));
  std::snprintf(d1, sizeof d1, "%9ld", static_cast<long>(WUCP_VERSION));
  std::snprintf(d2, sizeof d2, "%9ld", static_cast<long>(h->version));
  int rc = wucp_report_stop(WUCPEINTERN, 'C', wucpmc_id, 10, __LINE__, msg, "F37", d1, -1, d2, -1);
  std::fprintf(stderr, "%s\n", msg);
  wucpmc__set_state(WUCP_CCC_WRONG_VERSION);
  return rc;
}

// Marks the block as out of date; the rebuild itself happens in the next wucpmc__reorganize.
// Before any initialisation there is nothing to invalidate, so the FRESH state returns 0. The
// reason is kept in the header for the log record written at the rebuild.
int wucpict3_invalidate_convert_tables(const void*, const void*, const char* reason, long reason_length) {
  if (WucpCccState == WUCP_CCC_FRESH) return 0;
  if (WucpCccState == WUCP_CCC_INIT_STARTED || WucpCccState == WUCP_CCC_DAMAGED || !wucpmp) {
    char detail[16];
    std::snprintf(detail, sizeof detail, "%d&", static_cast<int>(WucpCccState));
    return wucp_report(WUCPEINTERN, 'C', wucpmc_id, 11, __LINE__, "CCC in illegal state", "F44", detail, -1, nullptr,
                       0);
  }
  if (wucpmc_verbose) {
    static const char* const tables[] = {"TCP00", "TCP00A", "TCP01",     "TCP09",  "TCP0C",   "TCP0D",   "TCPDB",
                                         "TCP0F", "TCP0I",  "TCPSBUILD", "TCPSEG", "TCPSPTL", "TCPSPTS", "TCPSRULE"};
    for (const char* t : tables)
      std::fprintf(stderr,
                   "wucpf1t__flush_one_table: I guess db_ntab would have answered \"unbuffered\" for table %s\n", t);
  }
  // The dump resets the "since last" read counters; its lines go nowhere.
  wucpmi_dump_cache(~0u, wucpmi__discard_line);
  WucpCccHeader* h = wucp_ccc();
  // Header and process move up together, so this process does not take its own invalidation for a
  // header that lags behind.
  ++h->reorg_version;
  wucpmc_generation = h->reorg_version;
  // This is the flag that makes wucpmc__reorganize rebuild; without it that call just refreshes a
  // few settings.
  h->reorg_done = 0;
  h->inval_by = PlatProcessId();
  h->inval_by_parent = PlatParentProcessId();
  if (!reason) {
    wucp_pad_copy(h->reorg_reason, "wucpict3_invalidate_convert_tables", 36);
  } else {
    // A negative length means that the reason is a terminated string. The field holds 36
    // characters without a terminator: a longer text is cut, and "Size 'cache07' changed" with its
    // 22 characters gets 14 blanks.
    long n = reason_length < 0 ? static_cast<long>(std::strlen(reason)) : reason_length;
    if (n >= 36) {
      std::memcpy(h->reorg_reason, reason, 36);
    } else {
      std::memcpy(h->reorg_reason, reason, static_cast<size_t>(n));
      std::memset(h->reorg_reason + n, ' ', static_cast<size_t>(36 - n));
    }
  }
  return 0;
}

// Rebuilds the block if reorg_done is 0: saves the header, has the tables built anew over the same
// memory, then merges history, options and counters back. With the flag set it skips all that and
// just brings the process's flags and normalize setting in line with the header.
int wucpmc__reorganize(int kind, int) {
  WucpCccHeader* h = wucp_ccc();
  if (!h) return wucp_report_stop(WUCPENOCONV, 'C', wucpmc_id, 12, __LINE__, "CCC not proper initialized", "F34");
  uint64_t self = reinterpret_cast<uintptr_t>(wucpmp);
  // A list that ends at the first zero slot. The search stops at the own address; kind 2 puts it
  // into the first free slot, and a full list is left as it is.
  for (uint64_t& slot : h->seen_at) {
    if (slot == self) break;
    if (slot == 0) {
      if (kind == 2) slot = self;
      break;
    }
  }
  wucpmc_verbose = h->verbose >= 1;
  wucpmc_detailed_verbose = h->verbose >= 2;
  int result = 0;
  bool attempted = false;
  if (!h->reorg_done) {
    attempted = true;
    // Has to come before the copy below, so that the counts of this process travel in the old
    // header. Added to the block after the copy, they would be wiped by the build.
    wucpmc__flush_statistics();
    // One static buffer for the process, so a nested rebuild would overwrite the header that the
    // outer one still has to merge.
    static unsigned char old_bytes[kKeep];
    std::memcpy(old_bytes, wucpmp, kKeep);
    const WucpCccHeader* old = reinterpret_cast<const WucpCccHeader*>(old_bytes);
    syslog_size_record("E14", old->reorg_reason);
    wucp_hooks.wait_before_clearing(2);

    long size = old->length;
    long t7 = old->cache07;
    // cache07 may hold a size requested through option 3. Zero, or half the block and more, falls
    // back to the present T7 size: for a block of 1000000 with end_t2 at 800000, a request of
    // 600000 gives 200000, while 300000 is used as it stands.
    if (t7 == 0 || t7 >= size / 2) t7 = old->length - old->end_t2;
    char kind_mem[13];
    // The build needs a terminated string outside the block, so the name is copied and its blank
    // padding stripped.
    std::memcpy(kind_mem, old->kind_of_memory, 12);
    kind_mem[12] = 0;
    for (int i = 11; i >= 0 && kind_mem[i] == ' '; --i) kind_mem[i] = 0;
    // Old sizes are reused just if the header passes every test here. The limit g_alloc_size keeps
    // the build from clearing more than was allocated, and the two interim versions show that the
    // last build did not finish. If a test fails, the standard sizes apply.
    bool keep_sizes = size >= 170000 && size <= 16776192 && size <= g_alloc_size && t7 >= 200 && t7 <= size / 2 &&
                      old->max_qov_code >= 2442 && old->max_enhanced_uchar >= 1200000 &&
                      !std::memcmp(old->eyecatcher, ">>WUCPCCC<<", 12) && old->version != WUCP_VERSION_HALF &&
                      old->version != WUCP_VERSION_3Q;
    int rc;
    if (keep_sizes) {
      rc = wucpmc__build_ccc(size, t7, old->max_qov_code, kind_mem);
      // Merged after a read error as well, so that history and counters outlast a time without
      // database.
      if (rc == 0 || rc == WUCPEIO) {
        h = wucp_ccc();
        carry_over_history(h, old);
        put_back_options(h, old);
        // Starts at 2 because carry_over_history has already set the first two.
        for (int i = 2; i < 20; ++i) h->conv_stats[i] += old->conv_stats[i];
        add_read_stats(h, old);
        // The build has just raised the generation, while the header got its old value back. After
        // an invalidation to 5 the build makes it 6, and this line returns it to 5 to match the
        // header.
        wucpmc_generation = h->reorg_version;
      }
    } else {
      // Takes the highest believable number and adds one, so the new generation lies above those
      // considered. A header version of 7, 9 reorganisations and an own generation of 8 give 10; a
      // version outside 2 to 999999 counts as 1.
      long g = (old->reorg_version >= 2 && old->reorg_version <= 999999) ? old->reorg_version : 1;
      if (old->noof_reorgs > g && old->noof_reorgs < 1000000) g = old->noof_reorgs;
      if (wucpmc_generation > g) g = wucpmc_generation;
      g += 1;
      rc = wucpmc__build_ccc(WUCP_CCC_LENGTH, WUCP_CCC_T7, WUCP_MAX_QOV_CODE, kind_mem);
      if (rc == 0 || rc == WUCPEIO) {
        h = wucp_ccc();
        h->reorg_version = static_cast<int32_t>(g);
        h->reorg_by = PlatProcessId();
        h->reorg_by_parent = PlatParentProcessId();
        h->noof_reorgs = old->noof_reorgs;
        add_read_stats(h, old);
        put_back_options(h, old);
        wucpmc_generation = static_cast<int32_t>(g);
        syslog_size_record("E10", nullptr);
      }
    }
    h = wucp_ccc();
    if (rc == WUCPEIO) {
      // No new state entry in this case, so the time at which the trouble began stays in entry 0
      // for wucpr__reconnect to compare.
      if (WucpCccState == WUCP_CCC_REINITIALIZE) {
        result = WUCPEIO;
      } else {
        char was = reorg_done_char();
        wucpmc__set_state(WUCP_CCC_REINITIALIZE);
        // Outside the REINITIALIZE state the build sets the flag to 1, so it must be cleared here
        // or the next call would not try again. The old letter is fetched beforehand for the
        // message.
        h->reorg_done = 0;
        std::fprintf(stderr, "Code page converter switched to reinitialize state. CCC.reorg_done:%c->f.\n", was);
        result =
            wucp_report_stop(WUCPEIO, 'C', wucpmc_id, 13, __LINE__, "converter switched to reinitialize state", "CQD");
      }
    } else if (rc) {
      wucpmc__set_state(WUCP_CCC_DAMAGED);
      result = rc;
    } else {
      h->reorg_done = 1;
      h->reorg_by = PlatProcessId();
      h->reorg_by_parent = PlatParentProcessId();
      // Counted on top of the number merged from the old header, so it must come after the merge.
      ++h->noof_reorgs;
      if (WucpCccState == WUCP_CCC_REINITIALIZE) {
        std::fprintf(stderr, "Code page converter switched back to initialized state. CCC.reorg_done=%c.\n",
                     reorg_done_char());
        syslog_cqe("135");
      }
      wucpmc__set_state(WUCP_CCC_INITIALIZED);
    }
  }
  // Checked whether or not a rebuild took place. The version is remembered first, so the same
  // value is not handled twice in this process.
  if (h->dd_reorg_version > wucpmc_dd_seen) {
    if (wucpmc_detailed_verbose) std::fprintf(stderr, "wucpgdi__general_db_init ignored \n");
    wucpmc_dd_seen = h->dd_reorg_version;
    if (!h->dd_reorg_done) h->dd_reorg_done = 1;
    result = rollback_check(result);
  }
  if (kind != 1 && kind != 2) result = rollback_check(result);
  // Runs after a failed attempt too, but not when there was nothing to rebuild.
  if (attempted) wucpmc__reinit_report();
  wucpmc_normalize_input = h->normalize_input;
  return result;
}

// Takes space from the top of the block downwards, down to end_t2, and copies the data in. The
// start is rounded down to a multiple of 8: first_t7 at 1000 and 13 bytes give 987, then 984. On
// failure the offset is 0 and the address null, and the area is unchanged.
int wucpmc__alloc_t7(const void* data, long length, int32_t* offset, unsigned char** address) {
  WucpCccHeader* h = wucp_ccc();
  long start = (h->first_t7 - length) & ~7L;
  if (length < 0 || start < h->end_t2) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "cache07&%ld&?&", static_cast<long>(h->end_t7 - h->end_t2));
    if (offset) *offset = 0;
    if (address) *address = nullptr;
    return wucp_report_stop(WUCPETOOLONG, 'C', wucpmc_id, 14, __LINE__, "QOVPARAM(wuts/ccc/cache07) small", "F1A",
                            detail, -1, nullptr, 0);
  }
  h->first_t7 = static_cast<int32_t>(start);
  std::memcpy(wucpmp + start, data, static_cast<size_t>(length));
  if (offset) *offset = static_cast<int32_t>(start);
  if (address) *address = wucpmp + start;
  return 0;
}

// Moves this process's counts into the header and sets them to zero, so nothing is added twice.
// Outside the INITIALIZED state it does nothing and the counts wait for a later call.
void wucpmc__flush_statistics(void) {
  if (WucpCccState != WUCP_CCC_INITIALIZED || !wucpmp) return;
  WucpCccHeader* h = wucp_ccc();
  WucpProcStats& p = wucpmc_proc_stats;
  h->bytes_in += p.bytes_in;
  h->bytes_out += p.bytes_out;
  p.bytes_in = p.bytes_out = 0;
  for (int i = 0; i < 20; ++i) {
    h->conv_stats[i] += p.conv[i];
    p.conv[i] = 0;
  }
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 15; ++i) {
      h->read_stats[r][i] += p.read[r][i];
      // The same amount also goes to the counters since the last dump, so it must be passed on
      // before the next line clears it.
      wucpmi_count_since_last(r, i, p.read[r][i]);
      p.read[r][i] = 0;
    }
}

// Warnings alone print nothing; their number appears just when there are errors as well.
void wucpmc__reinit_report(void) {
  long errors = 0, warnings = 0;
  wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &errors, &warnings);
  if (errors) std::fprintf(stderr, "wucpmc:reinit: %9ld errors and %9ld warnings\n", errors, warnings);
}

namespace {

// Both text tables are indexed by option - 7, so each needs eight entries in the order of options
// 7 to 14.
const char* const kDbDisconnect[] = {
    "(Warning) wucpso: disconnecting from database",  "(Warning) disconnecting TCP00,.. from database",
    "(Warning) disconnecting TCP01,.. from database", "(Warning) disconnecting TCP02,.. from database",
    "(Warning) disconnecting TCP0C from database",    "(Warning) disconnecting TCPSEG,.. from database",
    "(Warning) disconnecting UMG* from database",     "(Warning) disconnecting some tables from database",
};
const char* const kDbRetry[] = {
    "Trying again without database",
    "Trying again without TCP00,.. from database",
    "Trying again without TCP01,.. from database",
    "Trying again without TCP02,.. from database",
    "Trying again without TCP0C from database",
    "Trying again without TCPSEG,.. from database",
    "Trying again without UMG* from database",
    "Trying again without some tables from database",
};

// Option 7 switches the whole group, the others one entry each. A message results when an entry
// goes from on to off, which is why the old value is read before the change. Setting option 8 to 1
// and then to 0 in the INITIALIZED state gives its disconnect text on the second call.
int db_option(int option, long value) {
  bool on = value != 0;
  bool was = g_db_switch[option];
  if (option == 7) {
    for (int o = 7; o <= 14; ++o) g_db_switch[o] = on;
    g_db_switch[10] = false;
  } else if (option == 10) {
    // This entry stays off whatever is asked for; asking for it to be on gives a warning.
    g_db_switch[10] = false;
    if (on)
      return wucp_report(WUCPECALL, 'C', wucpmc_id, 15, __LINE__, "(Warning) this release never reads TCP02/03/07",
                         "CP6");
  } else {
    g_db_switch[option] = on;
  }
  if (!was || on) return 0;
  int s = WucpCccState;
  if (s == WUCP_CCC_INITIALIZED || s == WUCP_CCC_REINITIALIZE)
    return wucp_report(WUCPECALL, 'C', wucpmc_id, 16, __LINE__, kDbDisconnect[option - 7], "CP6");
  if (s == WUCP_CCC_INIT_STARTED || s == WUCP_CCC_DAMAGED || s == WUCP_CCC_WRONG_VERSION) {
    const char* text = kDbRetry[option - 7];
    wucp_report(WUCPECALL, 'C', wucpmc_id, 17, __LINE__, text, "CP6");
    return wucpict3_invalidate_convert_tables(nullptr, nullptr, text, -1);
  }
  return 0;
}

}  // namespace

// Sorts the options by where they live. Numbers 18 to 23 change process settings in any state, 25
// to 27 are accepted just before the first start, and the rest of the known ones belong to the
// header and need an active block. Options 7 to 14 go to db_option.
int wucpso_set_option(int option, long value, int) {
  int s = WucpCccState;
  bool active = (s == WUCP_CCC_INITIALIZED || s == WUCP_CCC_REINITIALIZE) && wucpmp;
  // Counts gathered under the old setting reach the header before the new one applies.
  if (active) wucpmc__flush_statistics();
  char detail[48];
  std::snprintf(detail, sizeof detail, "option[%d] = %ld", option, value);
  if (option >= 7 && option <= 14) return db_option(option, value);
  switch (option) {
    case 18:
      if (value) {
        wucpmc_verbose = true;
        if (wucpe_settings.trace_level < 1) wucpe_settings.trace_level = 1;
      } else {
        // Detailed output implies plain output, so switching 18 off clears both. Switching 19 off
        // takes back just the detail and leaves level 1 standing.
        wucpmc_verbose = wucpmc_detailed_verbose = false;
        wucpe_settings.trace_level = 0;
      }
      return 0;
    case 19:
      if (value) {
        wucpmc_verbose = wucpmc_detailed_verbose = true;
        wucpe_settings.trace_level = 2;
      } else {
        wucpmc_detailed_verbose = false;
        if (wucpe_settings.trace_level > 1) wucpe_settings.trace_level = 1;
      }
      return 0;
    case 20:
      wucpmc_option20 = value == 1;
      return 0;
    case 21:
      wucpe_settings.box_style = value == 2 ? 2 : 1;
      return 0;
    case 22:
      wucpe_settings.show_seqno = value == 1;
      return 0;
    case 23:
      wucpe_settings.show_origin_c = value != 0;
      return 0;
    case 25:
    case 26:
    case 27:
      // These switches are frozen once the first start has begun: the legacy call, for one, is
      // looked at during the build.
      if (s == WUCP_CCC_FRESH) {
        if (option == 25)
          wucpmc_legacy_call = value != 0;
        else if (option == 26)
          g_opt26 = value != 0;
        else
          g_opt27 = value != 0;
        return 0;
      }
      return wucp_report(WUCPECALL, 'C', wucpmc_id, 18, __LINE__,
                         active ? "wucpso: set option ignored after startup, CCC: initialized"
                                : "wucpso: set option ignored after startup, CCC: wrong version",
                         "CP6", detail, -1, nullptr, 0);
    default:
      break;
  }
  bool known = (option >= 1 && option <= 6) || option == 16 || option == 17 || option == 24;
  // There is no header yet to store the value in, so the call returns without effect.
  if (s == WUCP_CCC_FRESH) return 0;
  if (!known)
    return wucp_report(WUCPEINTERN, 'C', wucpmc_id, 19, __LINE__, "wucpso: illegal option", "F44", detail, -1, nullptr,
                       0);
  // The error output lives outside the block, so option 6 can work without one; wucpi_init relies
  // on that for its first look at WUCP_ON_ERROR.
  if (!active) {
    if (option == 6) wucpso__set_error_output(static_cast<int16_t>(value));
    return 0;
  }
  WucpCccHeader* h = wucp_ccc();
  switch (option) {
    case 1:
      h->option1 = static_cast<uint8_t>(value);
      return 0;
    case 2:
      h->mbc_copy = static_cast<int16_t>(value);
      return 0;
    case 3:
      // The new size is a request at first. It must be in the header before the invalidation,
      // because wucpmc__reorganize reads it from there, checks its range and lays out the areas
      // anew.
      h->cache07 = static_cast<int32_t>(value);
      return wucpict3_invalidate_convert_tables(nullptr, nullptr, "Size 'cache07' changed", -1);
    case 4: {
      char d[80];
      std::snprintf(d, sizeof d, "intu&=&%ld&(cannot switch intu any longer)&&&", value);
      return wucp_report(WUCPEINTERN, 'C', wucpmc_id, 20, __LINE__, "Only intu == 2 compiled into converter", "CP9", d,
                         -1, nullptr, 0);
    }
    case 5:
      // Stored before it is applied, and applied from the stored 16-bit value, so the flags match
      // what wucpmc__reorganize will load from the header later.
      h->verbose = static_cast<int16_t>(value);
      set_trace(h->verbose);
      return 0;
    case 6:
      h->err_trace = static_cast<int16_t>(value);
      wucpso__set_error_output(h->err_trace);
      return 0;
    case 16:
      h->option16 = static_cast<int32_t>(value);
      return 0;
    case 17:
      h->option17 = static_cast<int32_t>(value);
      return 0;
    case 24: {
      char buf[32];
      // Padded with zeros to four digits, of which exactly four characters are stored without a
      // terminator: 37 becomes 0037, and 12345 would be kept as 1234.
      std::snprintf(buf, sizeof buf, "%04ld", value);
      std::memcpy(h->legacy_cp, buf, 4);
      return 0;
    }
    default:
      return 0;
  }
}

// Returns the process to the FRESH state so that the next wucpi_init starts from nothing. The
// block is given to std::free, so the cache_alloc hook in use must have taken it from malloc or a
// relative. The pseudo-character bytes are left alone, as wucpi_init writes them anew.
void wucp_reset_for_tests(void) {
  std::free(wucpmp);
  wucpmp = nullptr;
  g_alloc_size = 0;
  WucpCccState = WUCP_CCC_FRESH;
  std::memset(WucpCccStateHistory, 0, sizeof WucpCccStateHistory);
  std::memcpy(WucpCccStateHistory[0].since, "2000010100000000", 16);
  wucpmc_generation = wucpmc_nesting = wucpmc_dd_seen = 0;
  wucp_pad_copy(wucpmc_initiator, "compile_time", 30);
  wucpmc_explicit_init = 0;
  wucpmc_verbose = wucpmc_detailed_verbose = false;
  wucpmc_normalize_input = 0;
  wucpmc_option20 = 1;
  wucpmc_legacy_call = true;
  std::memset(&wucpmc_proc_stats, 0, sizeof wucpmc_proc_stats);
  std::memset(g_db_switch, 0, sizeof g_db_switch);
  g_opt26 = g_opt27 = false;
  wucpe_reset_for_tests();
  wucpmi_reset_counters();
}
