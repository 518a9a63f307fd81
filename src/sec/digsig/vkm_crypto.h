// vkm_crypto.h: the manifest component's calls into the crypto library:
// signing, verification, revocation check, failure texts and the time-stamp
// request records. Private to the component (and its tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qovmanifest.h"
#include "qovvelt.h"

// A new text (free() it) describing a crypto-library failure.
char* ZrpSupLastErrorInfo(ZrpFunctionTable* table, char requireLibrary, int code, int signerCode);

VkmRc CreateManifestSignature(ManifestContext* ctx, const char* format, unsigned formatLength, const char* data,
                              unsigned dataLength, void** signature, unsigned* signatureLength, const void* reserved1,
                              const void* reserved2, const char* signerPse, const char* password);

VkmRc ValidateManifestSignature(ManifestContext* ctx, const char* data, unsigned dataLength, const void* signature,
                                unsigned signatureLength, ZrpFunctionTable* table, const char* externalPse,
                                const char* password, const void* crl, int crlLength, char** subject,
                                int* subjectLength, char** issuer, int* issuerLength);

VkmRc ManifestCheckCrl(ManifestContext* ctx, ZrpFunctionTable* table, const char* keyFile, unsigned keyFileLength,
                       const char* password, unsigned passwordLength, SigRcpZrpInfo* signerList, const void* crl,
                       int crlLength);

// ---- time-stamp client records (allocated with VkmUtilAlloc) ----
struct VkmUtilErrorText {
  char* text;
  int capacity;
};
struct VkmUtilResult {
  int code;
  char* message;
  VkmUtilErrorText* errorText;
};
struct VkmUtilTsaRequest {
  ZrpFunctionTable* table;
  const unsigned char* signature;  // not owned
  int signatureLength;
  const char* signatureFormat;
  const char* signatureHashName;
  const char* signerPse;
  const char* password;
  const char* tsaUrl;
  const char* proxyUrl;
  unsigned char* stampedSignature;  // owned by the request
  int stampedSignatureLength;
  VkmUtilResult* result;
};

extern int VkmUtilLowMemory;
extern const char* const VKMUTIL_LOW_MEMORY_TEXT;
// kind 1 characters (count + 1 bytes, guard 'X'), kind 0 bytes (size + 1, guard 0xFA).
// `file` defaults to the caller's source file.
void* VkmUtilAlloc(int kind, size_t size, size_t count, int line, const char* file = __builtin_FILE());
void VkmUtilFree(void* block, int line, const char* file = __builtin_FILE());
// Allocation tracking, off unless switched on (nothing in the program does):
// each block of VkmUtilAlloc is remembered with its source location, and
// VkmUtilFree checks its guard byte ("Memory allocated by <file> <line> has
// been corrupted"), reports null pointers and refuses to free a block it did
// not hand out. Blocks allocated while tracking was off are not known to it.
void VkmUtilSetAllocTracking(bool on);
// Blocks allocated while tracking was on and not freed yet.
size_t VkmUtilTrackedBlocks();
// Trace kinds: 0 error (also added to the error text), 1 warning, 2 information, 3 detail.
void VkmUtilTrace(int kind, VkmUtilErrorText* errorText, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define VKMUTIL_ERR(et, ...) VkmUtilTrace(0, et, __FILE__, __LINE__, __VA_ARGS__)
#define VKMUTIL_INFO(...) VkmUtilTrace(2, nullptr, __FILE__, __LINE__, __VA_ARGS__)
#define VKMUTIL_DETAIL(...) VkmUtilTrace(3, nullptr, __FILE__, __LINE__, __VA_ARGS__)
// Hex dump into the trace (detail level; error kind with the flag), 16 bytes a
// line; `ranges` pairs of size_t (first, last) are shown as '*'.
int VkmUtilBinaryDump(VkmUtilErrorText* errorText, const void* data, size_t length, int errorFlag, int ranges, ...);
// At trace level 3: the data as "dev_vkmutil_<time>_<n>_<name>.b64" and ".bin" in the current directory.
void VkmUtilDumpToFiles(VkmUtilErrorText* errorText, const void* data, size_t length, const char* namePart,
                        const char* label);
void VkmUtilTraceZrpError(VkmUtilErrorText* errorText, ZrpFunctionTable* table, int code);
void VkmUtilTimestampRequest(VkmUtilTsaRequest* request);

// How the time-stamp query reaches the service: an HTTP/1.0 POST. Returns the
// client's code (0 success); on success *reply is a block of VkmUtilAlloc.
using VkmUtilPostFn = int (*)(VkmUtilErrorText* errorText, const char* url, const char* proxyUrl, const char* bodyType,
                              uint64_t bodyLength, const unsigned char* body, const char* replyType,
                              unsigned char** reply, uint64_t* replyLength);
int VkmUtilHttpPost(VkmUtilErrorText* errorText, int unused, const char* url, const char* proxyUrl,
                    const char* bodyType, uint64_t bodyLength, const unsigned char* body, const char* replyType,
                    unsigned char** reply, uint64_t* replyLength);
// Tests may put their own transport in place (null restores the HTTP client).
void VkmUtilSetPostForTests(VkmUtilPostFn fn);
// Tests may shorten the limit over the client's whole exchange with the service (milliseconds; 0
// restores the normal 60 seconds).
void VkmUtilSetNetTimeoutForTests(int ms);
// The reply reader on bytes instead of a connection: each read of the reader takes the next piece,
// and the end of the list is the peer's close. Returns the reader's code; with `wantType` the content
// type seen ("" when none), with `expectBody` the body. For tests and fuzzing.
int VkmUtilHttpReadPieces(VkmUtilErrorText* errorText, const std::vector<std::string>& pieces, bool wantType,
                          bool expectBody, std::string* contentType, std::string* body);
