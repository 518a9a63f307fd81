// qovstr.h: bounded string helpers, scratch buffers and small shared utilities of the base library.
//
// Every helper works on NUL-terminated byte strings; sizes are in bytes and include the terminator.
// The bounded copy and concatenation never write beyond `size` bytes and report an overflow with 34
// (ERANGE), leaving an empty, terminated destination, so a cut text is never mistaken for a whole one.
#ifndef QOVSTR_H
#define QOVSTR_H

#include <cstddef>
#include <cstdint>

// Result of the bounded helpers when the result does not fit (the runtime's ERANGE).
inline constexpr int QOV_STR_ERANGE = 34;

// Result of SleepSeconds when a wake-up found the time already over (the wait time-out code).
inline constexpr int QOV_WAIT_TIMEOUT = 258;

// Number of buffers in the scratch ring.
inline constexpr int SCRATCH_RING_SLOTS = 40;

// Bytes before the first NUL, or `max` when there is none among the first `max` bytes.
size_t strnlen_port(const char* string, size_t max);

// Appends `source`. 34 with the destination unchanged when it has no NUL within `size`; 34 with the
// destination made empty when the result with its terminator does not fit; 0 otherwise.
int strcat_s_port(char* destination, size_t size, const char* source);

// Copies `source` with its terminator. 0 without touching the destination when `size` is 0; 34 with the
// destination made empty when the source does not fit; 0 otherwise.
int strcpy_s_port(char* destination, size_t size, const char* source);

// Copies at most min(count, size - 1) bytes and always terminates (nothing is written when `size` is 0).
// Always returns 0, also when it cut the source: use it only where a cut text is acceptable.
int strncpy_s_port(char* destination, size_t size, const char* source, size_t count);

// vsnprintf into `buffer`: the length when it fits; -1 with the buffer terminated at its last byte when
// it does not fit or formatting fails; -1 without writing when `size` is 0.
int snprintf_or_fail(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// As snprintf_or_fail, but returns `size` itself (not size - 1) when cut or on failure, 0 when size is 0.
int snprintf_clamped(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Case-insensitive comparison that leaves the second byte of a double-byte character alone.
int strcasecmpMB(const char* a, const char* b);
int strncasecmpMB(const char* a, const char* b, size_t n);

// Copies n bytes, each byte of 0x80 or more replaced by '@'; writes no terminator.
void strCopyAsciiAt(unsigned char* destination, const char* source, int n);

// Copies the string into a scratch buffer, each byte of 0x80 or more replaced by '#' and counted in
// strToAsciiReplaced. The result is valid until 40 further scratch requests.
char* strToAsciiScratch(const char* string);

// Bytes replaced by strToAsciiScratch since the process started (never reset).
extern int strToAsciiReplaced;

// Hands out the next of the 40 ring buffers with at least `size` bytes (a size below 1 counts as 1).
// The ring owns the buffer; the caller may use it until 40 further requests have been made. Its
// contents are whatever the previous user left. Ends the process when memory runs out.
char* scratch_buf_get(int size);

// -1, 0 or 1 by unsigned comparison of *a and *b; for qsort and bsearch over unsigned 32-bit keys.
int compareUInt(const uint32_t* a, const uint32_t* b);

// Sleeps `seconds` seconds; an interrupting signal wakes it early and it sleeps on for the rest.
// 0 when the time ran out while sleeping, 258 when a wake-up found the time already over.
int SleepSeconds(int seconds);

// Ends the process with the runtime's abort.
[[noreturn]] void abort_now();

// Test support: frees the ring's buffers and puts it back to its start state.
void scratch_ring_reset_for_tests();

#endif  // QOVSTR_H
