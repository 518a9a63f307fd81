// vkmzrprc.cpp: names and descriptions of the crypto library's return codes.
#include <cstdio>

#include "qovmanifest.h"

namespace {

// One return code with its symbolic name and its English text. The rows are constant and their
// strings are literals, so a pointer taken from a row stays valid for the whole run and must not
// be freed.
struct ZrpRcRow {
  // Unsigned, so a caller holding a negative int has to cast it first, as ZrpSupLastErrorInfo
  // does. The value is the key of the search and not a position in the table.
  unsigned code;
  // Null marks the end row and nothing else. A row added without a name would end the search there
  // and hide the rows behind it.
  const char* name;
  // Set in each row that has a name, so ZrpErrorDescription can hand it out without a null check.
  const char* description;
};

// The codes have gaps, so they can't serve as an index: 0xd is followed by 0x10, which stands at
// position 14. The rows ascend by code, which helps the reader, but the search does not depend on
// it. Some of these numbers stand a second time as macros in qovcrypto_api.h, for example
// ZRP_API_CERT_EXPIRED as 0x14, so a change of such a code has to be made in both places. New rows
// go in front of the end row, since the search does not look behind it.
const ZrpRcRow ZrpRcTable[] = {
    {0x0, "ZRP_API_OK", "Success"},
    {0x1, "ZRP_API_NOSECTK", "No Security Toolkit found"},
    {0x2, "ZRP_API_INVALID_FORMAT", "Specified Format is invalid or not supported"},
    {0x3, "ZRP_API_NODATA", "Input data (parameter) is missing (=zero length)"},
    {0x4, "ZRP_API_NOMEMORY", "Memory or resource allocation failed (out of memory?)"},
    {0x5, "ZRP_API_SIGNER_ERRORS", "A signing operation could not be performed or failed"},
    {0x6, "ZRP_API_NORESULTLISTMEMORY", "Memory allocation for result list failed (out of memory)"},
    {0x7, "ZRP_API_UNKNOWN_PAB", "The address book (PSE) is not known"},
    {0x8, "ZRP_API_INVALID_PAB_PASSWORD", "The password of the address book (PSE) is wrong"},
    {0x9, "ZRP_API_RECIPIENT_ERRORS", "An operation for a recipient could not be performed or failed"},
    {0xa, "ZRP_API_INVALID_MDALG", "Specified Message Digest algorithm invalid or not supported"},
    {0xb, "ZRP_API_ENCODE_FAILED", "Encoding of the data failed"},
    {0xc, "ZRP_API_DECODE_FAILED", "Decoding of the data failed"},
    {0xd, "ZRP_API_UNKNOWN_SECTK_ERROR", "The security toolkit reported an unknown error"},
    {0x10, "ZRP_API_SECTK_FUNCTION_NOT_AVAIL", "Security toolkit does not contain or provide requested API-function"},
    {0x11, "ZRP_API_INVALID_FUNCARGS", "Invalid function arguments supplied to ZRP API call"},
    {0x12, "ZRP_API_INTERNAL_BUG", "Software error -- internal consistency check failed"},
    {0x13, "ZRP_API_INSECURE_MDALG", "The message digest algorithm is not secure enough"},
    {0x14, "ZRP_API_CERT_EXPIRED", "The certificate has expired"},
    {0x15, "ZRP_API_PROFILE_LOCKED", "The profile is locked"},
    {0x16, "ZRP_API_UNKNOWN_SIGNER",
     "Signer is not known or not trusted *OR* Recipient not found (in address book/PSE)"},
    {0x17, "ZRP_API_UNKNOWN_PROFILE", "The profile is not known"},
    {0x18, "ZRP_API_INVALID_PROFILE", "The profile is invalid"},
    {0x19, "ZRP_API_INVALID_PASSWORD", "The password is wrong"},
    {0x1a, "ZRP_API_NOCERTIFICATE", "No certificate is available"},
    {0x1b, "ZRP_API_SIGNER_NOT_OK", "The signer's check failed"},
    {0x1c, "ZRP_API_UNDEFINED_RESULT", "This signer or recipient entry was not processed"},
    {0x1d, "ZRP_API_BAD_NAME", "The name is malformed"},
    {0x1e, "ZRP_API_ALG_MISMATCH", "The algorithms do not match"},
    {0x1f, "ZRP_API_REVOCATION_CERT_REVOKED", "A certificate in the path has been revoked"},
    {0x20, "ZRP_API_REVOCATION_CHECK_FAILED", "The revocation check failed"},
    {0x21, "ZRP_API_REVOCATION_CHECK_ERROR", "The revocation check could not be performed"},
    {0x22, "ZRP_API_REVOCATION_CERT_UNKNOWN", "The revocation status of the certificate is unknown"},
    {0x23, "ZRP_API_REVOCATION_CERT_ON_HOLD", "The certificate is on hold"},
    {0x28, "ZRP_API_BAD_CERT", "The certificate is malformed"},
    {0x29, "ZRP_API_BAD_CRLSIGNER_CERT", "The certificate of the CRL signer is not valid"},
    {0x2a, "ZRP_API_BAD_CRL", "The CRL is malformed"},
    {0x2b, "ZRP_API_NO_CRL_FOR_CERT", "No CRL is available for the certificate"},
    {0x2c, "ZRP_API_CRL_OUTDATED", "CRL is outdated (CurrentTime>CRL.nextUpdate)"},
    {0x2d, "ZRP_API_CRL_CRITICAL_ISSUINGDISTPOINT", "The CRL has a critical issuing distribution point"},
    {0x2e, "ZRP_API_CRL_CRITICAL_EXTENSION", "The CRL has an unknown critical extension"},
    {0x31, "ZRP_API_CRL_SIGNATURE_NOT_VERIFIED", "The signature of the CRL could not be verified"},
    {0x33, "ZRP_AUX_NOMEMORY", "Memory allocation failed in an auxiliary function"},
    {0x34, "ZRP_AUX_NOSIGRCPID", "The signer or recipient entry has no id"},
    {0x35, "ZRP_AUX_NOSIGRCPINFO", "The signer or recipient entry is missing"},
    {0x36, "ZRP_AUX_NOSIGRCPINFOLIST", "The signer or recipient list is missing"},
    {0x51, "ZRP_API_CHAINBUILD_ERROR", "The certificate chain could not be built"},
    {0x52, "ZRP_API_CHAINPARSE_ERROR", "The certificate chain could not be parsed"},
    {0xc9, "ZRP_KRN_NOOP", "No operation was performed"},
    {0xca, "ZRP_KRN_NOMEMORY", "Memory allocation failed in the kernel"},
    {0xcb, "ZRP_KRN_OPINV", "The operation is invalid"},
    {0xcc, "ZRP_KRN_NOZRPLIB", "The crypto library is not available"},
    {0xcd, "ZRP_KRN_SIGNER_LIST_ERROR", "The signer list is faulty"},
    {0xce, "ZRP_KRN_RECIPIENT_ERROR", "The recipient list is faulty"},
    {0xd0, "ZRP_KRN_INPUT_DATA_ERROR", "The input data is faulty"},
    {0xd1, "ZRP_KRN_INVALID_PAR", "A parameter is invalid"},
    {0xd2, "ZRP_KRN_INVALID_PARLEN", "The length of a parameter is invalid"},
    {0x100, "ZRP_API_ERROR_DECODING_PKCS7", "The PKCS#7 data could not be decoded"},
    {0x101, "ZRP_API_ERROR_WRONG_PK", "The public key is wrong"},
    {0x102, "ZRP_API_ERROR_UPDATE_CERT", "The certificate could not be updated"},
    {0x103, "ZRP_API_ERROR_UPDATE_PKROOT", "The root key could not be updated"},
    {0x104, "ZRP_API_ERROR_UPDATE_FCPATH", "The certification path could not be updated"},
    {0x105, "ZRP_API_ERROR_DECODING_X509", "The X.509 certificate could not be decoded"},
    {0x106, "ZRP_API_ERROR_DECODING_BASE64", "The Base64 data could not be decoded"},
    {0x107, "ZRP_API_ERROR_DECODING_PEM", "The PEM data could not be decoded"},
    {0x108, "ZRP_API_ERROR_VERIFY_CERT", "The certificate could not be verified"},
    {0x109, "ZRP_API_ERROR_DECODING_INPUT", "The input could not be decoded"},
    {0x110, "ZRP_API_ERROR_READING_INPUT", "The input could not be read"},
    {0x111, "ZRP_API_ERROR_NO_RESOURCES", "No resources are left"},
    {0x112, "ZRP_API_ERROR_INCOMPLETE_CERT_PATH", "The certification path is incomplete"},
    {0x120, "ZRP_API_ERROR_CREATE_KEYVALUE", "The key value could not be created"},
    {0x121, "ZRP_API_ERROR_UNSUPPORTED_KEYVALUE", "The key value is not supported"},
    {0x122, "ZRP_API_ERROR_PARSE_KEYVALUE", "The key value could not be parsed"},
    {0x140, "ZRP_API_ERROR_DECODING_TSTAMP_REQ", "The time-stamp request could not be decoded"},
    {0x141, "ZRP_API_ERROR_DECODING_TSTAMP_RESP", "The time-stamp response could not be decoded"},
    {0x142, "ZRP_API_ERROR_DECODING_TSTOKEN", "The time-stamp token could not be decoded"},
    {0x143, "ZRP_API_ERROR_DECODING_TSTINFO", "The time-stamp information could not be decoded"},
    {0x144, "ZRP_API_MISSING_TSTOKEN", "The time-stamp token is missing"},
    {0x145, "ZRP_API_BAD_TSTOKEN", "The time-stamp token is not valid"},
    {0x146, "ZRP_API_BAD_TSTINFO", "The time-stamp information is not valid"},
    {0x147, "ZRP_API_WRONG_TSTAMP_RESP", "The time-stamp response does not answer the request"},
    {0x148, "ZRP_API_PKCS7_NO_SIGNEDDATA", "The PKCS#7 data holds no signed data"},
    {0x149, "ZRP_API_PKCS7_BAD_SIGNEDDATA", "The PKCS#7 signed data is not valid"},
    {0x14a, "ZRP_API_BAD_TSA_CERT", "The certificate of the time-stamp authority is not valid"},
    {0x14b, "ZRP_API_SIGNER_CERT_EXPIRED_BEFORE_TSTAMP", "The signer certificate expired before the time stamp"},
    {0x14c, "ZRP_API_PKCS7_SD_BAD_SIGNERINFO", "The signer information of the PKCS#7 data is not valid"},
    {0x14d, "ZRP_API_TSTAMP_FROM_THE_FUTURE", "The time stamp lies in the future"},
    {0x14e, "ZRP_API_TSTAMP_ONLY_WITH_SINGLE_SIGNER", "A time stamp needs exactly one signer"},
    {0x14f, "ZRP_API_PKCS7_WITHOUT_TSTAMP", "The PKCS#7 data holds no time stamp"},
    {0x150, "ZRP_API_TSTAMP_NOT_FRESH", "The time stamp is not fresh"},
    {0x151, "ZRP_API_TSTAMP_OUTSIDE_TSA_CERT_VALIDITY",
     "The time stamp lies outside the validity of the time-stamp certificate"},
    {0x180, "ZRP_API_INVALID_DNPREFIX_TYPE", "The prefix type of the distinguished name is invalid"},
    {0x181, "ZRP_API_INVALID_UTF8_ENCODING", "The UTF-8 encoding is invalid"},
    {0x182, "ZRP_API_ERROR_EMPTY_RDNSEQUENCE", "The distinguished name is empty"},
    {0x183, "ZRP_API_ERROR_EMPTY_AVA", "An attribute of the name is empty"},
    {0x184, "ZRP_API_ERROR_EMPTY_AVA_LABEL", "An attribute label of the name is empty"},
    {0x185, "ZRP_API_ERROR_EMPTY_AVA_VALUE", "An attribute value of the name is empty"},
    {0x186, "ZRP_API_ERROR_DECODING_OID", "An object identifier could not be decoded"},
    {0x187, "ZRP_API_ERROR_DECODING_NAME_ELEMENTS", "The elements of the name could not be decoded"},
    {0x188, "ZRP_API_ERROR_DECODING_AVA_LABEL", "An attribute label of the name could not be decoded"},
    {0x189, "ZRP_API_ERROR_DECODING_AVA_VALUE", "An attribute value of the name could not be decoded"},
    {0x18a, "ZRP_API_ERROR_DECODING_NAME_QUOTING", "The quoting of the name could not be decoded"},
    {0x18b, "ZRP_API_ERROR_DECODING_ESC_SEQUENCE", "An escape sequence could not be decoded"},
    {0x18c, "ZRP_API_ERROR_DECODING_QUOTING", "The quoting could not be decoded"},
    {0x18d, "ZRP_API_ERROR_UNRECOGNIZED_AVA_LABEL", "An attribute label of the name is not known"},
    {0x18e, "ZRP_API_ERROR_DEFECTIVE_HEX_VALUE", "A hexadecimal value is defective"},
    {0x18f, "ZRP_API_ERROR_MISSING_ESCAPECHAR", "An escape character is missing"},
    {0x190, "ZRP_API_ERROR_UNICODE_NONBMP_CHAR", "A character outside the basic multilingual plane is not supported"},
    {0x1c0, "ZRP_API_INVALID_UTCTIME", "The UTC time is invalid"},
    {0x1c1, "ZRP_API_INVALID_CERTATTRS", "The certificate attributes are invalid"},
    {0x1c2, "ZRP_API_ERROR_NOT_ISSUING_X509V1", "Version 1 certificates are not issued"},
    {0x1c3, "ZRP_API_BAD_SUBJECTPK", "The public key of the subject is not valid"},
    {0x1c4, "ZRP_API_CASIGN_FAILED", "The certification authority could not sign"},
    {0, nullptr, nullptr},
};

// Walks the table from the top and returns the first row with this code, so a second row with the
// same code would never be found. The result points into the table itself. Both public lookups go
// through here, so they agree on which codes are known.
const ZrpRcRow* findRow(unsigned code) {
  // The end is recognised by the null name and not by the code, because 0 is a real code here: the
  // first row is ZRP_API_OK. A loop that stopped at code 0 would end before it had looked at
  // anything.
  for (const ZrpRcRow* r = ZrpRcTable; r->name != nullptr; ++r)
    if (r->code == code) return r;
  // Null means that the code is not in the table; the callers then build a text that shows the
  // number.
  return nullptr;
}

// Holds the name made up for an unknown code. The fixed part of the text has 17 characters and the
// number adds 8 hexadecimal digits, so with the terminator 26 of the 64 bytes are used. A longer
// fixed text has to be checked against this size.
char g_nameBuffer[64];
// Kept apart from the name buffer, so that the name and the description of one unknown code can be
// used in the same message without one call overwriting the result of the other.
char g_descriptionBuffer[64];

}  // namespace

// Never returns null. For a known code the result is a literal; for an unknown one it is the
// shared buffer, whose content lasts until the next call with an unknown code. A caller that keeps
// the text has to copy it, and no caller may free it.
const char* ZrpErrorName(unsigned code) {
  const ZrpRcRow* r = findRow(code);
  if (r) return r->name;
  // The number is padded to eight digits: 0xe, which has no row, gives "Unknown ZRP-RC
  // 0x0000000e".
  std::snprintf(g_nameBuffer, sizeof g_nameBuffer, "Unknown ZRP-RC 0x%08x", code);
  return g_nameBuffer;
}

// Works like ZrpErrorName but yields the sentence for the reader instead of the symbol, and the
// same rules hold for the returned pointer. ZrpSupLastErrorInfo copies the text at once, so its
// own result does not depend on the buffer.
const char* ZrpErrorDescription(unsigned code) {
  const ZrpRcRow* r = findRow(code);
  if (r) return r->description;
  // A negative code that was cast to unsigned shows up in its two's complement form: -1 becomes
  // "Unknown ZRP-RC 0xffffffff". The original number can therefore still be recognised in the
  // message.
  std::snprintf(g_descriptionBuffer, sizeof g_descriptionBuffer, "Unknown ZRP-RC 0x%08x", code);
  return g_descriptionBuffer;
}

// Number of rows, for tests.
int ZrpRcTableRows() {
  // The count is taken from the size of the array, so it follows when rows are added or removed.
  // The end row is part of the array and is taken off again: two codes and the end row are three
  // elements and give 2.
  return (int)(sizeof ZrpRcTable / sizeof ZrpRcTable[0]) - 1;
}
