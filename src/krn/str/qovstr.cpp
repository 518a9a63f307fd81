// qovstr.cpp: bounded string helpers, the scratch-buffer ring and small shared utilities.
//
// The NUL scans use the C library's strnlen and memchr, which already work a word (or a vector) at a
// time and give the same results as a byte-wise scan, without reading past the caller's bounds.
#include "qovstr.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntport.h"

int strToAsciiReplaced = 0;

namespace {

struct ScratchSlot {
  char* buffer;
  int size;
};

// Owned by the ring for the whole process; unguarded, as its users run on one thread.
ScratchSlot g_scratchRing[SCRATCH_RING_SLOTS];
int g_scratchNext = 0;

}  // namespace

size_t strnlen_port(const char* string, size_t max) {
  if (max == 0) return 0;
  return strnlen(string, max);
}

int strcat_s_port(char* destination, size_t size, const char* source) {
  size_t used = strnlen_port(destination, size);
  if (used == size) return QOV_STR_ERANGE;  // no terminator: leave it as it is
  size_t room = size - used;                // bytes left including the terminator
  size_t add = strnlen(source, room);
  if (add >= room) {
    destination[0] = '\0';
    return QOV_STR_ERANGE;
  }
  memcpy(destination + used, source, add);
  destination[used + add] = '\0';
  return 0;
}

int strcpy_s_port(char* destination, size_t size, const char* source) {
  if (size == 0) return 0;
  size_t length = strnlen(source, size);
  if (length >= size) {
    destination[0] = '\0';
    return QOV_STR_ERANGE;
  }
  memcpy(destination, source, length + 1);
  return 0;
}

int strncpy_s_port(char* destination, size_t size, const char* source, size_t count) {
  if (size == 0) return 0;
  size_t limit = count < size - 1 ? count : size - 1;
  size_t length = strnlen(source, limit);
  memcpy(destination, source, length);
  destination[length] = '\0';
  return 0;
}

namespace {

// Runs vsnprintf; returns its result (negative on a formatting failure).
int FormatInto(char* buffer, size_t size, const char* format, va_list args) {
  return vsnprintf(buffer, size, format, args);
}

}  // namespace

int snprintf_or_fail(char* buffer, size_t size, const char* format, ...) {
  if (size == 0) return -1;
  va_list args;
  va_start(args, format);
  int n = FormatInto(buffer, size, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[size - 1] = '\0';
    return -1;
  }
  return n;
}

int snprintf_clamped(char* buffer, size_t size, const char* format, ...) {
  if (size == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = FormatInto(buffer, size, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[size - 1] = '\0';
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  }
  return n;
}

namespace {

// The comparison of both helpers; `limited` selects the n-bounded form.
int CompareCaseMB(const char* a, const char* b, size_t n, bool limited) {
  if (a == b) return 0;
  if (limited && n == 0) return 0;
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  if (MB_CUR_MAX < 2) {
    int ca = 0;
    int cb = 0;
    for (size_t i = 0; !limited || i < n; ++i) {
      ca = tolower(pa[i]);
      cb = tolower(pb[i]);
      if (ca != cb || pa[i] == 0) break;
    }
    return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
  }
  bool secondA = false;
  bool secondB = false;
  // Each string's next byte, lower-cased unless it belongs to a double-byte character.
  auto take = [](const unsigned char* p, bool* second) -> unsigned char {
    unsigned char c = *p;
    if (*second) {
      *second = false;
      return c;
    }
    if (c >= 0x80 && mblen(reinterpret_cast<const char*>(p), 2) == 2) {
      *second = true;
      return c;
    }
    return static_cast<unsigned char>(tolower(c));
  };
  unsigned char ca = 0;
  unsigned char cb = 0;
  for (size_t i = 0; !limited || i < n; ++i) {
    ca = take(pa + i, &secondA);
    // A string that ends here must not be read past: its terminator compares as 0.
    cb = take(pb + i, &secondB);
    if (pa[i] == 0 || ca != cb) break;
  }
  return static_cast<int>(ca) - static_cast<int>(cb);
}

}  // namespace

int strcasecmpMB(const char* a, const char* b) {
  return CompareCaseMB(a, b, 0, false);
}

int strncasecmpMB(const char* a, const char* b, size_t n) {
  return CompareCaseMB(a, b, n, true);
}

void strCopyAsciiAt(unsigned char* destination, const char* source, int n) {
  for (int i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(source[i]);
    destination[i] = c >= 0x80 ? '@' : c;
  }
}

char* strToAsciiScratch(const char* string) {
  size_t length = strlen(string);
  if (length >= static_cast<size_t>(INT_MAX)) abort_now();
  char* out = scratch_buf_get(static_cast<int>(length + 1));
  for (size_t i = 0; i <= length; ++i) {
    auto c = static_cast<unsigned char>(string[i]);
    if (c >= 0x80) {
      out[i] = '#';
      ++strToAsciiReplaced;
    } else {
      out[i] = static_cast<char>(c);
    }
  }
  return out;
}

char* scratch_buf_get(int size) {
  if (size < 1) size = 1;
  ScratchSlot& slot = g_scratchRing[g_scratchNext];
  g_scratchNext = g_scratchNext == SCRATCH_RING_SLOTS - 1 ? 0 : g_scratchNext + 1;
  if (slot.size >= size) return slot.buffer;
  free(slot.buffer);
  slot.buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (slot.buffer == nullptr) abort_now();
  slot.size = size;
  return slot.buffer;
}

void scratch_ring_reset_for_tests() {
  for (ScratchSlot& slot : g_scratchRing) {
    free(slot.buffer);
    slot.buffer = nullptr;
    slot.size = 0;
  }
  g_scratchNext = 0;
}

int compareUInt(const uint32_t* a, const uint32_t* b) {
  if (*a < *b) return -1;
  if (*a > *b) return 1;
  return 0;
}

int SleepSeconds(int seconds) {
  if (seconds <= 0) return 0;
  int64_t total = static_cast<int64_t>(seconds) * 1000;
  // nt_sleep_ms takes at most 0xFFFFFFFE milliseconds at a time (0xFFFFFFFF means for ever).
  while (total > 0) {
    NtDWORD part = total > 0xFFFFFFFEll ? 0xFFFFFFFEu : static_cast<NtDWORD>(total);
    int rc = nt_sleep_ms(part);
    if (rc != 0) return rc;
    total -= part;
  }
  return 0;
}

void abort_now() {
  abort();
}
