// qovvelt.h: loaders of the crypto library's functions for the manifest code.
//
// ZrpLoadLibrary loads the library file and fills the process-wide
// ZrpFunctionTable by name; the second loader (QovVelt*) resolves the library's
// certificate and trace functions from the same handle and binds the library's
// trace lines to the component trace.
#pragma once

#include <cstddef>

#include "qovcrypto_api.h"

inline constexpr int ZRP_FUNCTION_SLOTS = 74;
inline constexpr int ZRP_AVAILABILITY_FLAGS = 75;

struct ZrpFunctionTable {
  void* slots[ZRP_FUNCTION_SLOTS];
  unsigned char loaded;
  unsigned char available[ZRP_AVAILABILITY_FLAGS];
  int fipsMode;
  int libraryHandle;  // DL handle, -1 (or 0 while cleared) when none
};

struct ZrpFunctionName {
  int apiLevel;
  const char* name;
  int slot;
  int availability;
};
// The 72 rows, ended by a row without name.
extern const ZrpFunctionName ZrpFunctionNames[];

// Slot numbers of the functions this system calls.
enum ZrpSlot : int {
  ZRP_SLOT_Version = 0,
  ZRP_SLOT_QueryProperties = 1,
  ZRP_SLOT_Sign = 2,
  ZRP_SLOT_Verify = 3,
  ZRP_SLOT_Encode = 6,
  ZRP_SLOT_DELZrpOctetstring = 10,
  ZRP_SLOT_NEWSigRcpZrpInfo = 11,
  ZRP_SLOT_INSSigRcpZrpInfo = 12,
  ZRP_SLOT_DELSigRcpZrpInfo = 13,
  ZRP_SLOT_DELSigRcpZrpInfoList = 14,
  ZRP_SLOT_FreeCertificate = 23,
  ZRP_SLOT_CertfromASN1 = 27,
  ZRP_SLOT_ParseCertificate = 29,
  ZRP_SLOT_SecTKLastErrorInfo = 42,
  ZRP_SLOT_DecodeCrlArray = 45,
  ZRP_SLOT_FreeCrlArray = 46,
  ZRP_SLOT_GetTimeStampReq = 50,
  ZRP_SLOT_AddTimeStampResp = 51,
  ZRP_SLOT_CheckCertWithCrlArray = 54,
  ZRP_SLOT_qovcr_init = 60,
  ZRP_SLOT_qovcr_done = 61,
  ZRP_SLOT_qovcr_set_property_int = 67,
  ZRP_SLOT_qovcr_get_property_int = 68,
  ZRP_SLOT_qovcr_get_property_string = 69,
};

// The process-wide table.
ZrpFunctionTable* ZrpTable();
// The function in a slot, typed; null when not resolved.
template <class Fn>
inline Fn ZrpFn(const ZrpFunctionTable* t, int slot) {
  return t ? reinterpret_cast<Fn>(t->slots[slot]) : nullptr;
}

// 0, 1 (already loaded), 5 (some functions missing), 10 (file not loadable or
// qovcr_init failed), or the non-zero result of setting the FIPS property.
int ZrpLoadLibrary(const char* file);
// Finishes (qovcr_done when the major version is above 7) and unloads the
// library, clears the table, forgets the version and resets the second loader.
void ZrpUnloadLibrary();
// Clears the table (pointers, flags, FIPS value, handle).
void ZrpClearTable(ZrpFunctionTable* t);

// True when a valid version record is cached (fetched when needed).
bool ZrpGetLibVersion(ZrpFunctionTable* t);
// The cached version record, null when none.
const CryptoLibVersion* ZrpCachedLibVersion();
void ZrpForgetLibVersion();
// 0 and the text (size becomes its length), 1 no text, 4 no memory.
int ZrpGetLibVersionText(char* buffer, unsigned* size);

// Second loader.
int QovVeltInit();
int QovVeltLoadFunctions(int handle);
int QovVeltSetTraceFile();
void QovVeltSetTraceLevel();
int QovVeltTraceCallback(int level, const char* component, const char* detail, const char* text);
// Step 7 of ZrpLoadLibrary: share the table's handle with the second loader.
void QovVeltAttach(int handle);
// Use count down; own handle released at zero; state 0.
void QovVeltDetach();
// State (0 not loaded, 1 all resolved, 2 some missing, 3 loading failed) and use count.
int QovVeltState();
int QovVeltUseCount();
