// qovparam_check.cpp: value checks referenced from the parameter table.
//
// A check answers true for an acceptable value, else false with a new message text (free()) and a
// code: 1 value unreadable, 2 unit unknown, 3 out of range, 4 the row's own check data is unusable.
#include <regex.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qovparam_internal.h"

namespace {

// Gives false back so that a check can report and leave in one return statement. Either out
// pointer may be null. The text is copied with strdup because the string passed in is usually a
// temporary.
bool Fail(char** message, int* code, int value, const std::string& text) {
  if (message != nullptr) *message = strdup(text.c_str());
  if (code != nullptr) *code = value;
  return false;
}

// Reads a signed integer at `text`; false when there is none or it does not fit 64 bits.
bool ReadInteger(const char* text, int64_t* value, const char** end) {
  // strtoll sets errno on overflow but never clears it, so an ERANGE left by an earlier call would
  // reject a good number.
  errno = 0;
  char* stop = nullptr;
  long long v = strtoll(text, &stop, 10);
  // An unmoved stop pointer means no digits were found. Both outputs stay untouched on failure.
  if (stop == text || errno == ERANGE) return false;
  *value = v;
  *end = stop;
  return true;
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Whole-value match of an extended regular expression; a failure to compile or match is a mismatch.
bool MatchesWhole(const char* expression, const char* value) {
  // The group makes the anchors hold for the whole expression: without it, a|b would become ^a|b$
  // and accept any value that merely starts with a.
  std::string anchored = std::string("^(") + expression + ")$";
  regex_t compiled;
  // A failed regcomp leaves nothing to release, so this return comes before regfree.
  if (regcomp(&compiled, anchored.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  int rc = regexec(&compiled, value, 0, nullptr, 0);
  regfree(&compiled);
  return rc == 0;
}

}  // namespace

// Converts the value to seconds and then applies the row's range. Null and empty count as
// acceptable, unlike in the size check.
bool qovparam_check_time(const QovParamMeta* row, const char* value, char** message, int* code) {
  if (value == nullptr || value[0] == '\0') return true;
  int64_t number = 0;
  const char* p = nullptr;
  if (!ReadInteger(value, &number, &p)) return Fail(message, code, 1, "Invalid time value");
  p = SkipBlanks(p);
  int64_t factor = 1;
  switch (*p) {
    case 'M':
    case 'm':
      factor = 60;
      ++p;
      break;
    case 'H':
    case 'h':
      factor = 3600;
      ++p;
      break;
    case 'D':
    case 'd':
      factor = 86400;
      ++p;
      break;
    case 'S':
    case 's':
      ++p;
      break;
    default:
      break;
  }
  if (*SkipBlanks(p) != '\0') return Fail(message, code, 2, "Invalid time unit");
  int64_t seconds = 0;
  if (__builtin_mul_overflow(number, factor, &seconds)) return Fail(message, code, 1, "Invalid time value");
  // Only range rows are limited; for other types a readable number and unit are enough. Both
  // bounds are inclusive and in seconds: with "60 86400", 1H gives 3600 and passes, 1D gives
  // exactly 86400 and passes, and a bare 30 fails with code 3.
  if (row != nullptr && row->check != nullptr && row->type == QOVPARAM_TYPE_RANGE) {
    long long low = 0, high = 0;
    if (sscanf(row->check, "%lld %lld", &low, &high) != 2) {
      return Fail(message, code, 4, "Internal error, invalid parameter range defined in parameter meta data");
    }
    if (seconds < low || seconds > high) {
      return Fail(message, code, 3, std::string("Parameter value out of range (") + row->check + ")");
    }
  }
  return true;
}

// Null and empty fail with code 1, as there is no number to read. K and M are the only units, so
// 1G stops with code 2.
bool qovparam_check_size(const QovParamMeta* row, const char* value, char** message, int* code) {
  int64_t number = 0;
  const char* p = nullptr;
  if (value == nullptr || !ReadInteger(value, &number, &p)) return Fail(message, code, 1, "Invalid size value");
  p = SkipBlanks(p);
  int64_t factor = 1;
  if (*p == 'K' || *p == 'k') {
    factor = 1024;
    ++p;
  } else if (*p == 'M' || *p == 'm') {
    factor = 1048576;
    ++p;
  }
  if (*SkipBlanks(p) != '\0') return Fail(message, code, 2, "Invalid size unit");
  int64_t bytes = 0;
  // The result is kept instead of reported at once, because the limits depend on the parameter
  // name; after an overflow, bytes holds a wrapped number.
  bool overflow = __builtin_mul_overflow(number, factor, &bytes);
  const char* name = row != nullptr ? row->name : "";
  // This text only goes into the message. The limits themselves are constants below, so a changed
  // range in the table must be repeated here.
  const char* range = row != nullptr && row->check != nullptr ? row->check : "";
  if (strcmp(name, "wuau/max_diskspace/per_file") == 0) {
    // 2047M gives 2146435072 and passes; 2048M gives 2147483648, one too many.
    if (overflow || bytes < 0 || bytes > 2147483647) {
      return Fail(message, code, 3, std::string("Parameter value out of range (") + range + ")");
    }
  } else if (strcmp(name, "wuau/max_diskspace/per_day") == 0) {
    // The upper limit is the largest 64-bit number, so the overflow flag stands in for that
    // comparison.
    if (overflow || bytes < 0)
      return Fail(message, code, 3, std::string("Parameter value out of range (") + range + ")");
  }
  return true;
}

bool qovparam_check_memsize(const QovParamMeta* row, const char* value, char** message, int* code) {
  if (value == nullptr) return Fail(message, code, 1, "Invalid integer value");
  // With the table's [0-9]+ this already turns away signs, blanks, units and the empty value,
  // before the number is parsed.
  if (row != nullptr && row->check != nullptr && !MatchesWhole(row->check, value)) {
    return Fail(message, code, 1, "Invalid integer value");
  }
  int64_t number = 0;
  const char* p = nullptr;
  if (!ReadInteger(value, &number, &p) || *SkipBlanks(p) != '\0')
    return Fail(message, code, 1, "Invalid integer value");
  int64_t physical = qovparam_phys_mb_for_checks();
  const char* name = row != nullptr ? row->name : "";
  if (strcmp(name, "em/initial_size_MB") == 0 || strcmp(name, "em/address_space_MB") == 0) {
    // The smallest accepted size is 16 MB, the largest the whole physical memory.
    if (number <= 15 || number > physical) return Fail(message, code, 3, "Invalid size value");
  } else if (strcmp(name, "em/max_size_MB") == 0) {
    // Computed in double to keep the half: with 1001 MB the limit is 1502.5, so 1502 passes and
    // 1503 fails. The extra 1 leaves room for a default of 1.5 times memory that was rounded up.
    if (static_cast<double>(number) > static_cast<double>(physical) * 1.5 + 1) {
      return Fail(message, code, 3, "Invalid size value");
    }
  }
  return true;
}
