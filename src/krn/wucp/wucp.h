// Code page conversion: public interface of the converter cache and its
// hooks. Callers outside the subsystem include only this header and
// qovu16.h.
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
extern unsigned char *wucpmp;          // start of the cache block
extern int32_t wucpmc_generation;
extern int32_t wucpmc_nesting;
extern char wucpmc_initiator[30];      // blank-padded, not terminated
extern unsigned char wucpmc_explicit_init;

// Initialise the converter cache; the argument is not read.
int wucpi_init(int location);

// The start-up call of the program: initialise the cache unless it is
// initialized, as an explicit start-up initialisation; a failure is not
// reported and leaves the converters to initialise on first use.
void wucpi_startup(void);

int wucpso_set_option(int option, long value, int location);
int wucpict3_invalidate_convert_tables(const void *unused1, const void *unused2,
                                       const char *reason, long reason_length);
int wucpmc__reorganize(int kind, int location);
int wucpr__reconnect(void);

// Line writer of the diagnostics: takes one line (not terminated) and its
// length.
typedef int (*WucpLineWriter)(const char *text, int length);

// Framed report of the cache, section by section (bit mask, -1 all).
int wucpmi_dump_cache(unsigned sections, WucpLineWriter writer);
int wucpmi__discard_line(const char *text, int length);
// Consistency test of the cache header; findings go to standard error.
// Returns 1 when there is no usable block, else 0.
int wucpqc_quality_check(WucpLineWriter w1, WucpLineWriter w2, WucpLineWriter w3, WucpLineWriter w4, int level,
                         long *errors, long *warnings);

// Restores the process-wide state of the subsystem as at program start
// (for tests; the cache block is released).
void wucp_reset_for_tests(void);
