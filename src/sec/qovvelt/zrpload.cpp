// zrpload.cpp: loading the crypto library and filling the ZrpFunctionTable by
// name; the library's version record and version text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qovdl.h"
#include "qovvelt.h"
#include "vkm_internal.h"

// Binds a crypto library at run time: each row of this list gives a name to look up and the two
// places, slot and availability flag, where ZrpLoadLibrary records the outcome in the shared
// g_table. Later calls find a function by name through the same list and get null while its flag
// is clear. Loading hands over the FIPS setting, runs the library's init and then attaches the
// second loader; unloading detaches that loader before the library goes. The version record is
// fetched on first demand and cached in g_version. The row with a null name ends the list.
const ZrpFunctionName ZrpFunctionNames[] = {
    {0x1, "ZrpVersion", 0, 0},
    {0x1, "ZrpEncode", 6, 6},
    {0x1, "ZrpDecode", 7, 7},
    {0x1, "ZrpSign", 2, 2},
    {0x1, "ZrpVerify", 3, 3},
    {0x1, "ZrpEnvelope", 4, 4},
    {0x1, "ZrpDevelope", 5, 5},
    {0x1, "ZrpAddSign", 8, 8},
    {0x1, "ZrpDigest", 9, 9},
    {0x1, "ZrpDELZrpOctetstring", 10, 10},
    {0x1, "ZrpNEWSigRcpZrpInfo", 11, 11},
    {0x1, "ZrpDELSigRcpZrpInfo", 13, 13},
    {0x1, "ZrpINSSigRcpZrpInfo", 12, 12},
    {0x1, "ZrpDELSigRcpZrpInfoList", 14, 14},
    {0x1, "ZrpQueryProperties", 1, 1},
    {0x2, "ZrpOpenProfile", 15, 15},
    {0x2, "ZrpCloseProfile", 16, 16},
    {0x2, "ZrpCreateProfile", 17, 17},
    {0x2, "ZrpRemoveProfile", 18, 18},
    {0x2, "ZrpGetOwnCertificate", 19, 19},
    {0x2, "ZrpGetCertificate", 20, 20},
    {0x2, "ZrpPutCertificate", 21, 21},
    {0x2, "ZrpRemoveCertificate", 22, 22},
    {0x2, "ZrpFreeCertificate", 23, 23},
    {0x2, "ZrpGetCertificateList", 24, 24},
    {0x2, "ZrpEnumCertificateList", 25, 25},
    {0x2, "ZrpFreeCertificateList", 26, 26},
    {0x2, "ZrpCertfromASN1", 27, 27},
    {0x2, "ZrpCerttoASN1", 28, 28},
    {0x2, "ZrpParseCertificate", 29, 29},
    {0x2, "ZrpGetCertificateRequest", 30, 30},
    {0x2, "ZrpPutCertificateResponse", 31, 31},
    {0x102, "qovvelt_parseobject", 32, 32},
    {0x102, "qov_secin", 33, 33},
    {0x102, "qov_create_memory_PSE", 34, 34},
    {0x102, "qov_delete_memory_PSE", 35, 35},
    {0x102, "qov_load_memory_PSE", 36, 36},
    {0x102, "qov_save_memory_PSE", 37, 37},
    {0x103, "ZrpSignEx", 38, 38},
    {0x103, "ZrpVerifyEx", 39, 39},
    {0x103, "ZrpEnvelopeEx", 40, 40},
    {0x103, "ZrpDevelopeEx", 41, 41},
    {0x103, "ZrpSecTKLastErrorInfo", 42, 42},
    {0x103, "ZrpDecodeCrlArray", 45, 46},
    {0x103, "ZrpFreeCrlArray", 46, 47},
    {0x103, "ZrpVerifyCRL", 47, 48},
    {0x103, "ZrpParseCRL", 48, 49},
    {0x103, "ZrpFreeCrlList", 49, 50},
    {0x103, "ZrpGetCrlDpArrayFromCert", 52, 54},
    {0x103, "ZrpFreeCrlDpArray", 53, 55},
    {0x103, "ZrpGetTimeStampReq", 50, 51},
    {0x103, "ZrpAddTimeStampResp", 51, 52},
    {0x103, "ZrpCheckCertWithCrlArray", 54, 53},
    {0x103, "ZrpOrvaneNameToLdapUTF8", 55, 56},
    {0x103, "ZrpConvertLargeIntToHex", 56, 57},
    {0x103, "ZrpSignProfile", 57, 58},
    {0x103, "ZrpRcName", 58, 59},
    {0x103, "ZrpRcDesc", 59, 60},
    {0x103, "ZrpReadPse", 63, 64},
    {0x103, "ZrpStorePse", 62, 63},
    {0x103, "ZrpGetCertificateChain", 64, 65},
    {0x103, "ZrpGetTrustStateOfRootCertificate", 65, 66},
    {0x103, "ZrpSetTrustStateOfRootCertificate", 66, 67},
    {0x103, "qovcr_set_property_int", 67, 68},
    {0x103, "qovcr_get_property_int", 68, 69},
    {0x103, "qovcr_get_property_string", 69, 70},
    {0x103, "ZrpGetCertificateRequestExt", 70, 71},
    {0x103, "ZrpCreateParameter", 71, 72},
    {0x103, "ZrpFreeParameter", 72, 73},
    {0x103, "ZrpAddParameter", 73, 74},
    {0x103, "qovcr_init", 60, 61},
    {0x103, "qovcr_done", 61, 62},
    {0, nullptr, 0, 0},
};

namespace {

// The handle starts at -1 and not at 0, because ZrpGetLibVersion and ZrpUnloadLibrary take 0 and
// above for a real handle.
ZrpFunctionTable g_table = {{}, 0, {}, 0, -1};
const CryptoLibVersion* g_version = nullptr;

// The low byte may be at most 3 and the rest, shifted down by 8, at most 0x100. So 0x103 splits
// into 3 and 1 and passes, while 0x104 would be skipped and its table places left untouched.
bool qualifies(int apiLevel) {
  return (apiLevel & 0xff) <= 3 && (apiLevel >> 8) <= 0x100;
}

// The slot is set as soon as the name is found, even if the function is not available, so it means
// something only when the result is true.
bool availableSlot(const ZrpFunctionTable* t, const char* name, int* slot) {
  for (const ZrpFunctionName* r = ZrpFunctionNames; r->name; ++r) {
    if (std::strcmp(r->name, name) == 0) {
      *slot = r->slot;
      return t->available[r->availability] != 0;
    }
  }
  return false;
}

// Fn is not checked against the function behind the name, so the caller must pair the two
// correctly. A cleared table has every flag at 0, which is why this gives null before a load and
// after an unload.
template <class Fn>
Fn available(const ZrpFunctionTable* t, const char* name) {
  int slot = 0;
  return availableSlot(t, name, &slot) ? reinterpret_cast<Fn>(t->slots[slot]) : nullptr;
}

// versionText is not part of this test, so ZrpGetLibVersionText has to check it for itself.
bool validVersion(const CryptoLibVersion* v) {
  return v != nullptr && v->length >= 56 && v->fullVersionText != nullptr;
}

}  // namespace

ZrpFunctionTable* ZrpTable() {
  return &g_table;
}

void ZrpClearTable(ZrpFunctionTable* t) {
  std::memset(t->slots, 0, sizeof t->slots);
  t->loaded = 0;
  std::memset(t->available, 0, sizeof t->available);
  t->fipsMode = 0;
  t->libraryHandle = -1;
}

// Returns 0 when all went well, 1 when a library is already loaded, 10 when it could not be loaded
// or started, 5 when a name was missing, or the library's own code for a refused FIPS setting.
// After 5 the library stays loaded, and callers must expect null for single functions.
int ZrpLoadLibrary(const char* file) {
  ZrpFunctionTable* t = &g_table;
  if (t->loaded) return 1;
  int handle = -1;
  if (DlLoadLib(file, &handle) != 0) return 10;
  t->libraryHandle = handle;
  t->loaded = 1;

  int rc = 0;
  for (const ZrpFunctionName* r = ZrpFunctionNames; r->name; ++r) {
    if (!qualifies(r->apiLevel)) continue;
    t->slots[r->slot] = nullptr;
    t->available[r->availability] = 0;
    void* fn = nullptr;
    if (DlLoadFunc(handle, r->name, &fn) == 0) {
      t->slots[r->slot] = fn;
      t->available[r->availability] = 1;
    } else {
      VKM_TRACE(2, "ZrpLoadLibrary: function >%s< not found\n", r->name);
      rc = 5;
    }
  }
  auto setInt = available<qovcr_set_property_int_t>(t, "qovcr_set_property_int");
  // The wanted mode is set before qovcr_init runs. Afterwards fipsMode is cleared and read back,
  // so that it holds what the library reports and not what was asked for.
  if (rc == 0 && setInt != nullptr) {
    int fipsRc = setInt(QOVCR_FIPS_ACTIVE, t->fipsMode);
    if (fipsRc != 0) rc = fipsRc;
  }
  auto init = available<qovcr_init_t>(t, "qovcr_init");
  if (init != nullptr && init() != 0) rc = 10;
  t->fipsMode = 0;
  auto getInt = available<qovcr_get_property_int_t>(t, "qovcr_get_property_int");
  if (rc == 0 && getInt != nullptr) getInt(QOVCR_FIPS_ACTIVE, &t->fipsMode);

  if (rc == 10) {
    // A library that cannot start is not kept: the next start-up loads it anew.
    DlUnloadLib(&t->libraryHandle);
    ZrpClearTable(t);
    return rc;
  }
  QovVeltAttach(t->libraryHandle);
  return rc;
}

void ZrpUnloadLibrary() {
  ZrpFunctionTable* t = &g_table;
  if (t->loaded) {
    auto init = available<qovcr_init_t>(t, "qovcr_init");
    auto done = available<qovcr_done_t>(t, "qovcr_done");
    // ZrpGetLibVersion must stand before the test of major, because it is what fills g_version; on
    // failure the chain stops before the pointer is used.
    if (init != nullptr && done != nullptr && ZrpGetLibVersion(t) && g_version->major > 7) done();
    int handle = t->libraryHandle;
    // The second loader lets go first: it still calls into the library.
    QovVeltDetach();
    ZrpClearTable(t);
    if (handle >= 0) DlUnloadLib(&handle);
    // The record was handed out by the library, so the pointer must not outlive it.
    g_version = nullptr;
    return;
  }
  QovVeltDetach();
}

bool ZrpGetLibVersion(ZrpFunctionTable* t) {
  if (g_version != nullptr) return true;
  if (t == nullptr || t->loaded != 1 || t->libraryHandle < 0) return false;
  qovcr_get_version_t get = nullptr;
  // qovcr_get_version is not in ZrpFunctionNames and has no slot, so it is looked up directly.
  if (DlLoadFuncT(t->libraryHandle, "qovcr_get_version", &get) != 0 || get == nullptr) return false;
  const CryptoLibVersion* v = nullptr;
  if (get(&v) != 0 || !validVersion(v)) return false;
  g_version = v;
  return true;
}

const CryptoLibVersion* ZrpCachedLibVersion() {
  return g_version;
}
void ZrpForgetLibVersion() {
  g_version = nullptr;
}

// On entry size holds the room in buffer, on success the length of the text without its end mark.
int ZrpGetLibVersionText(char* buffer, unsigned* size) {
  ZrpFunctionTable* t = &g_table;
  if (buffer == nullptr || size == nullptr) return 1;
  auto query = available<ZrpQueryProperties_t>(t, "ZrpQueryProperties");
  auto release = available<ZrpDELZrpOctetstring_t>(t, "ZrpDELZrpOctetstring");
  if (!t->loaded || !ZrpGetLibVersion(t) || g_version->major <= 7 || query == nullptr) return 1;
  const char* text = g_version->versionText;
  // A text of 20 characters needs a size of at least 33, since 20 + 12 must stay below it.
  if (text == nullptr || *text == '\0' || std::strlen(text) + 12 >= *size) return 1;
  void* value = nullptr;
  unsigned valueLength = 0;
  if (query("FIPS_140_2", 10, nullptr, 0, &value, &valueLength) != 0 || value == nullptr || valueLength == 0) {
    if (value != nullptr && release != nullptr) release(&value, &valueLength);
    return 1;
  }
  // The flag is the first character of the value and must be read before the value is released.
  const bool fips = static_cast<const char*>(value)[0] == '1';
  if (release != nullptr)
    release(&value, &valueLength);
  else
    std::free(value);
  int n;
  if (fips) {
    char kernel[64] = "";
    auto getString = available<qovcr_get_property_string_t>(t, "qovcr_get_property_string");
    // A length of 63 leaves the last of the 64 zeroed bytes alone, so the text stays terminated;
    // after a failure whatever was written is dropped.
    if (getString != nullptr && getString(QOVCR_FIPS_VERSION, kernel, 63) != 0) kernel[0] = '\0';
    n = std::snprintf(buffer, *size, "%d.%d.%d %s FIPS 140-2 %.64s", g_version->major, g_version->minor,
                      g_version->patch, text, kernel);
  } else {
    n = std::snprintf(buffer, *size, "%d.%d.%d %s ", g_version->major, g_version->minor, g_version->patch, text);
  }
  // A cut text is still a success: snprintf reports the length it wanted, say 55 for a buffer of
  // 40, and size then becomes 39.
  if (n < 0) {
    *size = 0;
    return 4;
  }
  *size = (unsigned)n < *size ? (unsigned)n : *size - 1;
  return 0;
}
