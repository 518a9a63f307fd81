// One-shot converters between the internal Latin-1 code page "1100" and
// UTF-8 ("4110"). Each keeps its own prepared converter in static storage.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Both return 0 (QOV_O_K) on success, else a WUCPE code.
// Arguments: context (not read, pass null), output cursor, output end (first
// byte past the output buffer), input cursor, input end. Both cursors are
// advanced past what was consumed and produced, on failure as far as the
// conversion got. No terminating NUL is written.
int UcnToUtf8nCP(void* context, char** out, char* out_end, const char** in, const char* in_end);
int Utf8nToUcnCP(void* context, char** out, char* out_end, const char** in, const char* in_end);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
// True when the bytes are well-formed UTF-8: no overlong forms, no encoded
// surrogates, nothing past U+10FFFF. Names in that form are stored and
// written back unchanged; only other names go through the converters.
bool Utf8IsWellFormed(const char* text, size_t length);

// Test support: forget both prepared converters; the fast-path counters
// (0: UcnToUtf8nCP, 1: Utf8nToUcnCP).
void qovu16_reset_for_tests(void);
int qovu16_fast_path_count(int which);
#endif
