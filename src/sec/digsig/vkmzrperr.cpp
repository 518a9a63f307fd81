// vkmzrperr.cpp: the text of a crypto-library failure, from the library's own
// last-error record when it has one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qovdl.h"
#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace {

// The copy comes from malloc and includes the terminator, so the receiver owns it and releases it
// with free. It is null when the allocation fails.
char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Copies at most n bytes and stops earlier at a terminator, so the text need not be terminated. A
// text of 5000 bytes is cut to 4095, and null gives an empty string.
std::string cut(const char* t, unsigned n) {
  if (t == nullptr) return std::string();
  size_t len = strnlen(t, n);
  return std::string(t, len > 4095 ? 4095 : len);
}

}  // namespace

// A non-zero signerCode takes precedence over code: with code 5 and signerCode 0x1b the text is
// looked up for 0x1b.
char* ZrpSupLastErrorInfo(ZrpFunctionTable* table, char requireLibrary, int code, int signerCode) {
  const int c = signerCode != 0 ? signerCode : code;
  const bool known = ZrpGetLibVersion(table);
  if (!known && requireLibrary == 1) return dup("Manifest verification library must be QOVCRYPTOLIB");
  if (known) {
    const CryptoLibVersion* v = ZrpCachedLibVersion();
    const bool loaded = table != nullptr && table->loaded == 1;
    if (!loaded || v->level < MANIFEST_MIN_LIBRARY_LEVEL) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "QOVCRYPTOLIB must have patch level %d", loaded ? v->level : 0);
      return dup(buf);
    }
  }
  // These codes are answered from the table alone. The labels are decimal: 10 is 0xa and 16 to 18
  // are 0x10 to 0x12.
  switch (c) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 10:
    case 16:
    case 17:
    case 18:
      return dup(ZrpErrorDescription((unsigned)c));
    default:
      break;
  }
  if (table == nullptr || table->loaded != 1 || table->slots[ZRP_SLOT_DELZrpOctetstring] == nullptr)
    return dup("ZrpSupLastErrorInfo failed");
  // Resolved on first use and kept in the slot, so later calls skip the lookup.
  if (table->slots[ZRP_SLOT_SecTKLastErrorInfo] == nullptr) {
    void* fn = nullptr;
    if (table->libraryHandle < 0 || DlLoadFunc(table->libraryHandle, "ZrpSecTKLastErrorInfo", &fn) != 0)
      return dup("ZrpSupLastErrorInfo failed");
    table->slots[ZRP_SLOT_SecTKLastErrorInfo] = fn;
  }
  auto info = ZrpFn<ZrpSecTKLastErrorInfo_t>(table, ZRP_SLOT_SecTKLastErrorInfo);
  auto release = ZrpFn<ZrpDELZrpOctetstring_t>(table, ZRP_SLOT_DELZrpOctetstring);
  int present = 0;
  char *t1 = nullptr, *t2 = nullptr;
  unsigned l1 = 0, l2 = 0;
  if (info(c, &present, &t1, &l1, &t2, &l2) != 0) return dup("ZrpSupLastErrorInfo failed");
  // Both texts are copied before their buffers go back to the library.
  std::string first = cut(t1, l1), second = cut(t2, l2);
  if (t1) release(reinterpret_cast<void**>(&t1), &l1);
  if (t2) release(reinterpret_cast<void**>(&t2), &l2);
  // The second text wins over the first; the table's description is the last resort.
  if (present && !second.empty()) return dup(second);
  if (present && !first.empty()) return dup(first);
  return dup(ZrpErrorDescription((unsigned)c));
}
