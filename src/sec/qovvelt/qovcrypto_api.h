/* qovcrypto_api.h: the calling conventions of the crypto library (libqovcrypto.so)
 * as this system reaches it: the types it hands out and the C signatures of the
 * functions that are looked up by name. Shared by the library and its callers so
 * that the binary interface is fixed in one place.
 *
 * ZRP functions return 0 or a code of the library's return-code table; texts and
 * byte strings pass as pointer and length. What the library hands out belongs to
 * it and goes back through its release functions. */
#ifndef QOVCRYPTO_API_H
#define QOVCRYPTO_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes the callers branch on (the full table lives with the manifest code). */
#define ZRP_API_OK 0x0
#define ZRP_API_NOSECTK 0x1
#define ZRP_API_INVALID_FORMAT 0x2
#define ZRP_API_NODATA 0x3
#define ZRP_API_NOMEMORY 0x4
#define ZRP_API_SIGNER_ERRORS 0x5
#define ZRP_API_INVALID_MDALG 0xa
#define ZRP_API_ENCODE_FAILED 0xb
#define ZRP_API_DECODE_FAILED 0xc
#define ZRP_API_SECTK_FUNCTION_NOT_AVAIL 0x10
#define ZRP_API_INVALID_FUNCARGS 0x11
#define ZRP_API_INTERNAL_BUG 0x12
#define ZRP_API_INSECURE_MDALG 0x13
#define ZRP_API_CERT_EXPIRED 0x14
#define ZRP_API_UNKNOWN_SIGNER 0x16
#define ZRP_API_UNKNOWN_PROFILE 0x17
#define ZRP_API_INVALID_PROFILE 0x18
#define ZRP_API_INVALID_PASSWORD 0x19
#define ZRP_API_NOCERTIFICATE 0x1a
#define ZRP_API_SIGNER_NOT_OK 0x1b
#define ZRP_API_UNDEFINED_RESULT 0x1c
#define ZRP_API_REVOCATION_CERT_REVOKED 0x1f
#define ZRP_API_BAD_CRLSIGNER_CERT 0x29
#define ZRP_API_BAD_CRL 0x2a
#define ZRP_API_NO_CRL_FOR_CERT 0x2b
#define ZRP_API_CRL_OUTDATED 0x2c
#define ZRP_API_CRL_SIGNATURE_NOT_VERIFIED 0x31
#define ZRP_API_ERROR_DECODING_PKCS7 0x100
#define ZRP_API_ERROR_DECODING_X509 0x105
#define ZRP_API_ERROR_DECODING_TSTAMP_REQ 0x140
#define ZRP_API_ERROR_DECODING_TSTAMP_RESP 0x141
#define ZRP_API_ERROR_DECODING_TSTOKEN 0x142
#define ZRP_API_ERROR_DECODING_TSTINFO 0x143
#define ZRP_API_BAD_TSTOKEN 0x145
#define ZRP_API_WRONG_TSTAMP_RESP 0x147
#define ZRP_API_PKCS7_NO_SIGNEDDATA 0x148
#define ZRP_API_BAD_TSA_CERT 0x14a
#define ZRP_API_TSTAMP_FROM_THE_FUTURE 0x14d
#define ZRP_API_PKCS7_WITHOUT_TSTAMP 0x14f

/* One signer (or recipient) entry. The caller reads the public fields; the
 * library keeps the key file name and password of a signing entry behind them. */
typedef struct SigRcpZrpInfo {
  unsigned char* id; /* signer id: the certificate's subject (RFC 2253 text) */
  unsigned idLength;
  unsigned char* value; /* data value: time-stamp time "YYYYMMDDhhmmssZ" or empty */
  unsigned valueLength;
  unsigned char* certificate; /* DER */
  unsigned certificateLength;
  int result; /* per-signer result code */
  struct SigRcpZrpInfo* next;
  char* pse; /* library-private from here on */
  unsigned pseLength;
  char* password;
  unsigned passwordLength;
} SigRcpZrpInfo;

typedef void* ZrpCertificate; /* certificate handle */
typedef void* ZrpCrlArray;    /* array of revocation lists */

/* The library's version record. Fields are valid only when `length` covers them. */
typedef struct CryptoLibVersion {
  int32_t major;               /* 0 */
  int32_t minor;               /* 4 */
  int32_t patch;               /* 8 */
  int32_t level;               /* 12 */
  int64_t reserved16;          /* 16 */
  const char* patchText;       /* 24 */
  const char* versionText;     /* 32: build description */
  int32_t length;              /* 40 */
  int32_t multiThreadSafe;     /* 44 */
  int64_t reserved48;          /* 48 */
  const char* fullVersionText; /* 56 */
  int64_t reserved64[2];       /* 64 */
  unsigned char nonBlocking;   /* 80 */
  unsigned char reserved81[7];
} CryptoLibVersion;

/* Trace callback: the library hands each of its trace lines to it. */
typedef int (*QovCryptoTraceFn)(int level, const char* component, const char* detail, const char* text);

/* ---- signatures of the functions looked up by name ---- */
typedef int (*ZrpEncode_t)(const char* format, unsigned formatLength, const void* data, unsigned dataLength,
                           void** encoded, unsigned* encodedLength);
typedef int (*ZrpNEWSigRcpZrpInfo_t)(const char* id, unsigned idLength, const void* value, unsigned valueLength,
                                     const char* pse, unsigned pseLength, const char* password, unsigned passwordLength,
                                     int result, SigRcpZrpInfo** info);
typedef int (*ZrpINSSigRcpZrpInfo_t)(SigRcpZrpInfo* info, SigRcpZrpInfo** list);
typedef int (*ZrpSign_t)(const char* format, unsigned formatLength, const char* hashName, unsigned hashNameLength,
                         int detached, int withCertificates, const void* data, unsigned dataLength, SigRcpZrpInfo* list,
                         void** signature, unsigned* signatureLength);
typedef int (*ZrpVerify_t)(const char* format, unsigned formatLength, int detached, const void* signature,
                           unsigned signatureLength, const void* data, unsigned dataLength, const char* pse,
                           unsigned pseLength, const char* password, unsigned passwordLength, SigRcpZrpInfo** list,
                           void** content, unsigned* contentLength);
typedef int (*ZrpDELZrpOctetstring_t)(void** bytes, unsigned* length);
typedef int (*ZrpDELSigRcpZrpInfo_t)(SigRcpZrpInfo** info);
typedef int (*ZrpDELSigRcpZrpInfoList_t)(SigRcpZrpInfo** list);
typedef int (*ZrpQueryProperties_t)(const char* name, unsigned nameLength, const void* in, unsigned inLength,
                                    void** value, unsigned* valueLength);
typedef int (*ZrpFreeCertificate_t)(ZrpCertificate* certificate);
typedef int (*ZrpCertfromASN1_t)(const void* der, unsigned derLength, ZrpCertificate* certificate);
typedef int (*ZrpParseCertificate_t)(ZrpCertificate certificate, const char* what, unsigned whatLength, void** text,
                                     unsigned* textLength);
typedef int (*ZrpSecTKLastErrorInfo_t)(int code, int* present, char** text1, unsigned* length1, char** text2,
                                       unsigned* length2);
typedef int (*ZrpDecodeCrlArray_t)(const void* bag, unsigned bagLength, ZrpCrlArray* crls, unsigned* count);
typedef int (*ZrpFreeCrlArray_t)(ZrpCrlArray* crls, unsigned* count);
typedef int (*ZrpCheckCertWithCrlArray_t)(ZrpCertificate certificate, ZrpCrlArray crls, unsigned count,
                                          int checkSignature, int checkTime, int reserved, const char* pse,
                                          unsigned pseLength, const char* password, unsigned passwordLength,
                                          const void* value, unsigned valueLength, int* reason, SigRcpZrpInfo** info);
typedef int (*ZrpGetTimeStampReq_t)(const char* format, unsigned formatLength, const char* hashName,
                                    unsigned hashNameLength, int certificateRequest, const void* signature,
                                    unsigned signatureLength, void** query, unsigned* queryLength);
typedef int (*ZrpAddTimeStampResp_t)(const char* format, unsigned formatLength, int checkReply, int reserved,
                                     const void* signature, unsigned signatureLength, const void* query,
                                     unsigned queryLength, const void* reply, unsigned replyLength, const char* pse,
                                     unsigned pseLength, const char* password, unsigned passwordLength,
                                     SigRcpZrpInfo** tsaInfo, void** stamped, unsigned* stampedLength);
typedef int (*qovcr_init_t)(void);
typedef int (*qovcr_done_t)(void);
typedef int (*qovcr_get_version_t)(const CryptoLibVersion** version);
typedef int (*qovcr_set_property_int_t)(const char* name, int value);
typedef int (*qovcr_get_property_int_t)(const char* name, int* value);
typedef int (*qovcr_get_property_string_t)(const char* name, char* buffer, int size);
/* Level callback: the trace level the library is to use (0 for none). */
typedef int (*QovCryptoTraceLevelFn)(void);
typedef int (*Qovcryptolib_RegisterTraceCallback_t)(QovCryptoTraceLevelFn levelCallback, QovCryptoTraceFn text);
/* The callbacks registered now (either may be null), so that a caller can put them back later. */
typedef int (*Qovcryptolib_GetTraceCallback_t)(QovCryptoTraceLevelFn* levelCallback, QovCryptoTraceFn* text);
typedef int (*Qovcryptolib_UnregisterTraceCallback_t)(int which);
typedef int (*Qovcryptolib_SetTraceLevel_t)(int level);

#define QOVCR_FIPS_ACTIVE "FIPS_140_2_CRYPTO_KERNEL_ACTIVE"
#define QOVCR_FIPS_VERSION "FIPS_140_2_CRYPTO_KERNEL_VERSION"

#ifdef __cplusplus
}
#endif

#endif /* QOVCRYPTO_API_H */
