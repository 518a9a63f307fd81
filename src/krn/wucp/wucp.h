// Code page conversion: public interface of the converter cache, the
// converter objects and the diagnostics. Callers outside the subsystem
// include only this header and qovu16.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes: 0 or one of these bit values.
enum : int {
  WUCPE_OK = 0,
  WUCPEINTERN = 1,
  WUCPEIO = 8,
  WUCPEINVAL = 16,
  WUCPETOOLONG = 32,
  WUCPECALL = 64,
  WUCPENOOBJ = 128,
  WUCPEBUSY = 256,
  WUCPEUNIQ = 512,
  WUCPENOCONV = 2048,
  WUCPEBADO = 4096,
  WUCPEODATA = 8192,
  WUCPEROLLBACK = 0x4000,
};

// States of the converter cache.
enum WucpCccStateValue : int32_t {
  WUCP_CCC_FRESH = 0,
  WUCP_CCC_INIT_STARTED = 1,
  WUCP_CCC_INITIALIZED = 2,
  WUCP_CCC_DAMAGED = 3,
  WUCP_CCC_WRONG_VERSION = 4,
  WUCP_CCC_REINITIALIZE = 5,
};

struct WucpCccStateRecord {
  int32_t state;
  char since[16];
};

extern int32_t WucpCccState;
extern WucpCccStateRecord WucpCccStateHistory[7];
extern unsigned char* wucpmp;  // start of the cache block
extern int32_t wucpmc_generation;
extern int32_t wucpmc_nesting;
extern char wucpmc_initiator[30];  // blank-padded, not terminated
extern unsigned char wucpmc_explicit_init;

// A converter from one code page to another. The caller owns the object;
// the tables it names live in the converter cache.
struct WucpConverter {
  int32_t generation;
  char source_cp[4];
  char target_cp[4];
  uint16_t subst_code;
  uint8_t subst;
  uint8_t subst2;
  uint8_t one_copy;
  uint8_t single_subst;
  int32_t subst_count;
  int32_t input_mode;
  int32_t padding_mode;
  uint8_t no_shortcuts;
  int32_t use_f1;
  int32_t output_mode;
  int32_t ctrl_in;
  int32_t ctrl_out;
  int32_t method;
  uint8_t in_loaded;
  uint8_t out_loaded;
  uint32_t in_table;
  uint32_t out_table;
  uint8_t in_variant_byte;
  uint8_t out_variant_byte;
  char lang_key;
  uint8_t lang_fixed;
  uint8_t lang_cp_flag;
  char lang_cp[4];
  int32_t in_kind;
  uint16_t in_minor;
  uint8_t in_long;
  int32_t out_kind;
  uint16_t out_minor;
  int32_t partner_kind;
  uint8_t out_long;
  int32_t lang_kind;
  uint8_t in_blank[4];
  int32_t in_unit;
  uint8_t out_blank[4];
  int32_t out_blank_width;
  char in_variant_cp[4];
  uint8_t in_variant_active;
  uint8_t out_variant_active;
  char out_variant_cp[4];
  int32_t subst_char;
  uint32_t state;
  uint32_t f1_table;
  // Set by preparation for the table methods: 2 when both pages map every
  // byte 0x00-0x7F to itself, 1 when they do so for 0x20-0x7E, else 0;
  // runs of such bytes are then copied many at a time.
  uint8_t ascii_run;
  // Set by preparation for the same methods: 1 when the target writes some
  // character sequence as one code (Apple's Hebrew and Thai, HKSCS); the
  // table walk then reads such a sequence as its sequence character.
  uint8_t compose;
};

int wucpCInit(WucpConverter* conv, const char* source, const char* target);
int wucpCPrepare(WucpConverter* conv, unsigned char reset_all, unsigned char reset_input_side);
int wucpCRefresh(WucpConverter* conv);
int wucpCConvert(WucpConverter* conv, char** out, char* out_end, const char** in, const char* in_end);
int wucpCConvertChar(WucpConverter* conv, char** out, char* out_end, uint32_t character);

// Initialise the converter cache; the argument is not read.
int wucpi_init(int location);

// The start-up call of the program: initialise the cache unless it is
// initialized, as an explicit start-up initialisation; a failure is not
// reported and leaves the converters to initialise on first use.
void wucpi_startup(void);

int wucpso_set_option(int option, long value, int location);
int wucpict3_invalidate_convert_tables(const void* unused1, const void* unused2, const char* reason,
                                       long reason_length);
int wucpmc__reorganize(int kind, int location);
int wucpr__reconnect(void);

// Line writer of the diagnostics: takes one line (not terminated) and its
// length.
typedef int (*WucpLineWriter)(const char* text, int length);

// Framed report of the cache, section by section (bit mask, -1 all).
int wucpmi_dump_cache(unsigned sections, WucpLineWriter writer);
int wucpmi__discard_line(const char* text, int length);
// Consistency test of the cache header; findings go to standard error.
// Returns 1 when there is no usable block, else 0.
int wucpqc_quality_check(WucpLineWriter w1, WucpLineWriter w2, WucpLineWriter w3, WucpLineWriter w4, int level,
                         long* errors, long* warnings);

// Restores the process-wide state of the subsystem as at program start
// (for tests; the cache block is released).
void wucp_reset_for_tests(void);
