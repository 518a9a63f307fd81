// vkmutil.cpp: the time-stamp client's own small runtime: traces that collect the messages of one
// request in its error text (newest first), hex dumps into the trace, dump files for the developer,
// and the low-memory flag. The allocator beside them lives in vkmalloc.cpp.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "qovplat.h"
#include "vkm_crypto.h"
#include "vkm_internal.h"

// While nonzero, VkmUtilTrace gives up before formatting or allocating anything, so the error text
// keeps what it held before.
int VkmUtilLowMemory = 0;
const char* const VKMUTIL_LOW_MEMORY_TEXT =
    "A low-memory situation has occurred, therefore no call-specific error text is available; information about "
    "the incident are recorded in the developer trace";

namespace {

// Kinds 1 to 3 double as the trace level they need: kind 2 appears from trc_level 2 upwards. Kind
// 0 and kinds above 3 go out as errors from level 1. The printed line carries only the base name
// of the source file.
void traceLine(int kind, const char* file, int line, const char* msg) {
  if (!vkm_trc_on) return;
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  if (kind == 0 || kind > 3) {
    if (trc_level >= 1) {
      // Raised only for the duration of the trace calls, so every increment needs its matching
      // decrement on the same path.
      ++trc_in_trace;
      DpTrcSetLocation(file, line);
      DpTrcErr(vkm_trc, "VkmUtil: %s [%s %d]\n", msg, base, line);
      --trc_in_trace;
    }
  } else if (trc_level >= (kind == 1 ? 1 : kind)) {
    ++trc_in_trace;
    DpTrc(vkm_trc, "VkmUtil: %s [%s %d]\n", msg, base, line);
    --trc_in_trace;
  }
}

}  // namespace

// Only kind 0 reaches the caller's error text; other kinds are just traced. The text is collected
// even when tracing is off, since traceLine does its own filtering.
void VkmUtilTrace(int kind, VkmUtilErrorText* errorText, const char* file, int line, const char* fmt, ...) {
  if (VkmUtilLowMemory) {
    VKM_TRACE_ERR(
        "VkmUtil is currently in low-memory state, therefore the trace message that was supposed to be "
        "created now cannot be rendered completely");
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the second pass needs its own copy of the argument list.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg(n > 0 ? (size_t)n : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), (size_t)n + 1, fmt, ap2);
  va_end(ap2);
  traceLine(kind, file, line, msg.c_str());
  if (kind != 0 || errorText == nullptr) return;
  // The new message goes in front: "A" followed by "B" leaves "B <-- A". The joined text is
  // complete before the old buffer is released, and a failed allocation leaves the old text in
  // place.
  std::string joined = msg;
  if (errorText->text != nullptr && errorText->text[0] != '\0') joined += std::string(" <-- ") + errorText->text;
  char* fresh = static_cast<char*>(VkmUtilAlloc(1, 0, joined.size() + 1, __LINE__));
  if (fresh == nullptr) return;
  std::memcpy(fresh, joined.c_str(), joined.size() + 1);
  if (errorText->text != nullptr) VkmUtilFree(errorText->text, __LINE__);
  errorText->text = fresh;
  // Capacity counts the terminating zero.
  errorText->capacity = (int)joined.size() + 1;
}

void VkmUtilTraceZrpError(VkmUtilErrorText* errorText, ZrpFunctionTable* table, int code) {
  std::string name = ZrpErrorName((unsigned)code);
  std::string desc = ZrpErrorDescription((unsigned)code);
  char* last = ZrpSupLastErrorInfo(table, 1, code, 0);
  VKMUTIL_ERR(errorText,
              "ZrpErrorName(%d) == \"%s\", ZrpErrorDescription(%d) == \"%s\", Last error from QOVCRYPTOLIB: \"%s\"",
              code, name.c_str(), code, desc.c_str(), last ? last : "<NULL>");
  // The info string belongs to this function and may be released only after the message above has
  // been formatted from it.
  std::free(last);
}

// The variable arguments are pairs of first and last offset, both inclusive and both size_t;
// ranges counts pairs, not arguments. The pair 4, 7 masks four bytes. With errorFlag set, every
// row is also joined to the error text; otherwise rows appear only from trace level 3.
int VkmUtilBinaryDump(VkmUtilErrorText* errorText, const void* data, size_t length, int errorFlag, int ranges, ...) {
  if (!errorFlag && trc_level < 3) return 0;
  const int kind = errorFlag ? 0 : 3;
  if (data == nullptr) {
    VkmUtilTrace(kind, errorText, __FILE__, __LINE__, "Binary dump: Incoming data are NULL");
    return 0;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::vector<std::pair<size_t, size_t>> hidden;
  va_list ap;
  va_start(ap, ranges);
  for (int i = 0; i < ranges; ++i) {
    size_t a = va_arg(ap, size_t), b = va_arg(ap, size_t);
    hidden.emplace_back(a, b);
  }
  va_end(ap);
  auto masked = [&](size_t at) {
    for (auto& r : hidden)
      if (at >= r.first && at <= r.second) return true;
    return false;
  };
  for (size_t off = 0; off < length; off += 16) {
    char hex[16 * 3 + 1], chars[17];
    // Always fills 16 cells so the character column stays aligned: with 20 bytes, the second row
    // has 4 values and 12 blank cells.
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < length) {
        const unsigned char b = p[off + i];
        if (masked(off + i)) {
          std::memcpy(hex + 3 * i, "** ", 3);
          chars[i] = '*';
        } else {
          // The size 4 covers two digits, a blank and the terminator, which the next cell
          // overwrites; for the last cell it lands on hex[48].
          std::snprintf(hex + 3 * i, 4, "%02X ", b);
          chars[i] = (b >= 0x20 && b <= 0x7E) ? (char)b : '.';
        }
      } else {
        std::memcpy(hex + 3 * i, "   ", 3);
        chars[i] = ' ';
      }
    }
    hex[48] = '\0';
    chars[16] = '\0';
    VkmUtilTrace(kind, errorText, __FILE__, __LINE__, "    %08X %s %s", (unsigned)off, hex, chars);
  }
  return 0;
}

void VkmUtilDumpToFiles(VkmUtilErrorText* errorText, const void* data, size_t length, const char* namePart,
                        const char* label) {
  static unsigned long lastSecond = 0;
  static unsigned counter = 0;
  if (trc_level < 3 || data == nullptr) return;
  std::string b64(2 * length, '\0');
  size_t n = 0;
  if (haEncBase64Size(length, 1) > b64.size() || haEncBase64UC(data, length, b64.data(), b64.size(), &n, 1) != 0)
    return;
  const unsigned long now = (unsigned long)(uint32_t)std::time(nullptr);
  // Separates dumps made within the same second: they are numbered 0, 1, 2, and a new second
  // starts again at 0.
  counter = now == lastSecond ? counter + 1 : 0;
  lastSecond = now;
  // Created new (never through an existing file or link), readable by the owner only.
  auto writeOne = [&](const char* ext, const void* bytes, size_t size) {
    char name[261];
    std::snprintf(name, sizeof name, "dev_vkmutil_%lu_%u_%s.%s", now, counter, namePart, ext);
    PlatFd fd(PlatCreateFileAt(PLAT_AT_CWD, name, 0600));
    if (!fd.valid()) return false;
    size_t written = 0;
    if (!PlatWrite(fd.get(), bytes, size, &written)) {
      VKMUTIL_ERR(errorText, "Couldn't write complete file \"%s\" (filesize = %d written = %d)", name, (int)size,
                  (int)written);
      return false;
    }
    VKMUTIL_DETAIL("Created file \"%s\" with the Base64 represenatation of \"%s\"", name, label);
    return true;
  };
  // The raw file is attempted only once the Base64 file has been written completely.
  if (writeOne("b64", b64.data(), n)) writeOne("bin", data, length);
}
