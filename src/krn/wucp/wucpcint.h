// Internals shared by the parts of the converter: preparation (wucpc.cpp),
// the output of single characters and the rules (wucpcrule.cpp), the engine
// with the table method (wucpceng.cpp) and the other methods
// (wucpcmeth.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wucpc.h"
#include "wucpgen.h"

namespace wucpc_detail {

// ------------------------------------------------------ process-wide state
extern int32_t g_mbc_copy;      // the cache's multibyte copy setting
extern bool g_quick_paths;      // the table method's shortcuts
extern int32_t g_partner_kind;  // kind remembered for the 16-bit internal page
extern char* g_out_start;       // output start of the call in progress

// --------------------------------------------------------------- helpers
bool same4(const char* a, const char* b);
int report_c(int code, int location, int line, const char* msg, const char* key, const char* d1 = nullptr, int l1 = 0,
             const char* d2 = nullptr, int l2 = 0);
const char* kind_name(int k);
int find_row(const char cp[4], WucpCpRow** row);

// --------------------------------------------- single characters, rules
constexpr int kNoEquivalent = -1;

struct RangeRec {
  int32_t lowest, highest, count, base;
  uint8_t low[4], high[4];
  int32_t divisor[4];
};
bool range_rec(int record, RangeRec* r);
// Writes c through the output tables: 0, 32 (no room), kNoEquivalent or
// another code.
int put_char(WucpConverter* cv, char** out, char* out_end, uint32_t c);
int single_byte_out(const WucpConverter* cv, uint32_t c);
uint8_t ascii_run_of(const WucpConverter* cv);
// Character sequences that a code stands for (WucpConverter::compose).
uint8_t writes_sequences(const WucpConverter* cv);
bool starts_sequence(uint32_t c);
// The longest sequence that starts with c, goes on with next[0..n) and has
// a code in the target; its length in characters in *len.
const WucpGenSequence* longest_sequence(const WucpConverter* cv, uint32_t c, const uint32_t* next, int n, int* len);

// ---------------------------------------------------------------- engine
struct Run {
  WucpConverter* cv;
  const unsigned char *in_start, *in, *in_end;
  char *out_start, *out, *out_end;
  int result;
  long total_in, total_out;
  // Inside the rule conversion: an input cut off (2) or a character that
  // cannot be converted at all (4) is answered as a status, not reported.
  bool rule_mode = false;
  int rule_status = 0;
};

enum Stop { kGo, kDone, kFull, kFail };

Stop fail_with(Run& r, int code);
int not_convertible_report(Run& r, const unsigned char* ch, int len);
Stop write_subst(Run& r, int times);
Stop copy_bytes(Run& r, const unsigned char* from, int n);
Stop broken(Run& r, const unsigned char* ch, int read, int nominal, int method);
Stop no_equivalent(Run& r, const unsigned char* ch, int method);
Stop write_code_point(Run& r, const unsigned char* ch, uint32_t c, int method);
int input_rule(Run& r, const unsigned char* ch, uint32_t entry, uint32_t* c, int* nominal);
Stop cut_off(Run& r, const unsigned char* ch);
Stop start_table(Run& r, int32_t* table, bool shift_states);
Stop tab_char(Run& r, int method, int32_t start, int nominal_unit);
Stop tab_method(Run& r, int method);

// --------------------------------------------------------- other methods
Stop u16_method(Run& r, int m);
Stop mbconv_method(Run& r, int m);
Stop mbget_method(Run& r, int m);
Stop mbs16_method(Run& r);
Stop unicode_method(Run& r, int m);
// Copies and byte-order swaps within one Unicode form (methods 2, 25, 26).
bool unicode_copy(const WucpConverter* cv, int m);
Stop unicode_copy_method(Run& r, int m);
Stop byte_method(Run& r, int m);
bool only_blanks(const Run& r);

}  // namespace wucpc_detail
