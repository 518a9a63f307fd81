// Names and one-line texts of the TLS layer's return codes.
#include <cstdio>

#include "qsslerr.h"

namespace {

// Turns the numeric return codes of the TLS layer into constant names and one-line descriptions.
// The rows of a constant table pair a code with both strings, and a single linear search serves
// the name lookup and the text lookup. The two differ on a code the table lacks: the name lookup
// formats a substitute, while the text lookup gives null. The public entry point wraps the name
// lookup in trace lines, whereas the internal functions write none. Nothing here needs the layer
// to be started, and the only data that changes is the per-thread buffer for substitute names.
struct QsslErrRow {
  // The search key, compared for equality only. Zero stands in two rows, the QOV_O_K row and the
  // end row, so a zero code can't serve as the end mark. Apart from that the codes are distinct
  // and have gaps: -33 is followed directly by -36.
  int code;
  // Doubles as the end mark: the search stops at the first row whose name is null. A real row
  // added without a name would therefore hide all the rows below it.
  const char* name;
  // Handed to callers as it stands. The strings are literals that live as long as the program, so
  // nobody frees them and a caller may keep the pointer.
  const char* text;
};

// Ordered from -1 downwards; QOV_O_K is the last real row, a row without a name ends the table.
constexpr QsslErrRow QSSL_ERROR_TABLE[] = {
    {-1, "QSSLERR_LIB_NOT_FOUND", "External library (QOVCRYPTOLIB) could not be loaded"},
    {-2, "QSSLERR_INCOMPATIBLE_LIB", "External library not compatible with QovSSL (maybe old lib?)"},
    {-3, "QSSLERR_LIBINIT_FAILED", "Initialization of external library (QOVCRYPTOLIB) failed"},
    {-4, "QSSLERR_OUT_OF_MEMORY", "Memory allocation failed"},
    {-5, "QSSLERR_FUNC_ARGS", "Caller Bug: Invalid function arguments supplied"},
    {-6, "QSSLERR_INIT_FIRST", "QovSSLInit() was not called yet (or maybe it failed?)"},
    {-7, "QSSLERR_NOT_YET_IMPLEMENTED", "Requested function is not implemented yet"},
    {-8, "QSSLERR_INTERNAL_BUG", "WAAA! Plausibility check indicates an unexpected situation"},
    {-9, "QSSLERR_UNKNOWN_BEHAVIOUR", "External library showed an unknown behaviour"},
    {-10, "QSSLRC_CONN_CLOSED", "Remote Peer has closed the network connection"},
    {-11, "QSSLERR_SERVER_ONLY", "Caller Bug: operation is available for server sessions only"},
    {-12, "QSSLERR_CLIENT_ONLY", "Caller Bug: operation is available for client sessions only"},
    {-13, "QSSLERR_NO_CONTEXT_YET", "Operation (or info) not yet available prior to SSL handshake completion"},
    {-14, "QSSLERR_BAD_QSSL_HDL", "Invalid QSSL_HDL provided (caller programming error or memory corruption)"},
    {-15, "QSSLERR_BAD_AUTH_TYPE", "Caller Bug: invalid authentication type for the role of the session"},
    {-16, "QSSLERR_BAD_ROLE", "Caller Bug: invalid role supplied"},
    {-17, "QSSLERR_SESSION_NOT_STARTED", "Caller Bug: session/handshake not yet started for supplied QSSL_HDL"},
    {-18, "QSSLERR_SESSION_ALREADY_STARTED", "Caller Bug: session/handshake already started for supplied QSSL_HDL"},
    {-19, "QSSLERR_PEER_INFO_FAILED", "Retrieving information about the peer failed"},
    {-20, "QSSLERR_NO_CLIENT_CERT", "Client did not provide/use SSL client certificate for this session"},
    {-21, "QSSLERR_NO_SERVER_CERT", "Server did not present a certificate"},
    {-22, "QSSLERR_QOVPARAM_MISSING", "Required QOV Profile Parameter missing"},
    {-23, "QSSLERR_NEED_NI_HDL", "Caller Bug: No commnication handle (NI_HDL) has been set for supplied QSSL_HDL"},
    {-24, "QSSLERR_BAD_NI_HDL", "Invalid communication handle (NI_HDL) supplied"},
    {-25, "QSSLRC_NO_SSL_REQUEST", "(no error) the client did not send an SSL/TLS request"},
    {-26, "QSSLRC_HTTP_REQUEST", "(no error) the client sent a plain HTTP request"},
    {-27, "QSSLRC_HTTPS_PROXY_REQUEST", "(no error) the client sent an HTTP proxy CONNECT request"},
    {-28, "QSSLERR_MISSING_TARGET_HOSTNAME",
     "Caller Bug: No Target Hostname supplied before call to QovSSLSessionStart()"},
    {-29, "QSSLERR_THREAD_MALFUNCT", "QOV Thr() multi-threading initialization unexpectedly failed"},
    {-30, "QSSLERR_SERVER_CERT_MISMATCH",
     "Server certificate not valid for supplied TargetHostname (fatal rfc2818 section 3.1 mismatch)"},
    {-31, "QSSLERR_ROLE_NOT_AVAIL",
     "Caller Bug: no default credential available for role (as requested during QovSSLInit()"},
    {-32, "QSSLERR_NEED_SI_SOCK", "Caller Bug: No socket has been set for supplied QSSL_HDL"},
    {-33, "QSSLERR_BAD_SI_SOCK", "Invalid socket supplied"},
    {-36, "QSSLERR_SISEND", "Sending on the network connection failed"},
    {-37, "QSSLERR_SIRECV", "Receiving from the network connection failed"},
    {-38, "QSSLERR_SIPEEK", "Peeking at the network connection failed"},
    {-39, "QSSLERR_PLATFORM_UNSUPPORTED", "Operation is not supported on this platform"},
    {-40, "QSSLERR_PSE_ERROR", "The PSE (credential file) could not be used"},
    {-41, "QSSLERR_FILENAME_TRUNCATED", "Supplied PSE/Credential Filename is too long"},
    {-42, "QSSLERR_CRED_NOT_FOUND", "No credential found for the supplied name"},
    {-43, "QSSLERR_NOT_SUPPORTED_BY_LIB",
     "Requsted function not supported by current (QOVCRYPTOLIB) library (old lib?)"},
    {-44, "QSSLERR_NOT_IMPLEMENTED_SERVER", "Requested function is not implemented for servers"},
    {-45, "QSSLERR_NOT_IMPLEMENTED_CLIENT", "Requested function is not implemented for clients"},
    {-46, "QSSLERR_BAD_CRED_HDL", "Invalid CRED_HDL supplied (caller programming error or memory corruption)"},
    {-47, "QSSLERR_BAD_TARGET_NAME", "Caller Issue: the supplied TargetHostname is not a valid DNS Name"},
    {-48, "QSSLERR_BAD_MATCH_TYPE", "Caller Bug: invalid target match type supplied"},
    {-49, "QSSLERR_BAD_MATCH_VALUE", "Caller Bug: invalid target match value supplied"},
    {-52, "QSSLERR_CERT_PRIVKEY_MISMATCH", "Certificate and private key of the credential do not match"},
    {-54, "QSSLERR_SSLCTX_NEW", "QOVCRYPTO:SSL_CTX_new() failed"},
    {-55, "QSSLERR_SSL_NEW", "QOVCRYPTO:SSL_new() failed"},
    {-56, "QSSLERR_SSL_ACCEPT", "QOVCRYPTO:SSL_accept() failed"},
    {-57, "QSSLERR_SSL_CONNECT", "QOVCRYPTO:SSL_connect() failed"},
    {-58, "QSSLERR_SSL_READ", "QOVCRYPTO:SSL_read() failed"},
    {-59, "QSSLERR_SSL_WRITE", "QOVCRYPTO:SSL_write() failed"},
    {-60, "QSSLERR_SSL_SHUTDOWN", "QOVCRYPTO:SSL_shutdown() failed"},
    {-61, "QSSLERR_SSL_SET_TYPE", "QOVCRYPTO:SSL_set_type() failed"},
    {-62, "QSSLERR_SSL_SET_FD", "QOVCRYPTO:SSL_set_fd() failed"},
    {-63, "QSSLERR_BIO_MEM_NEW", "QOVCRYPTO:BIO_new() failed"},
    {-64, "QSSLERR_SSL_SET_BIO", "QOVCRYPTO:SSL_set_bio() failed"},
    {-65, "QSSLERR_BIO_ERROR", "QOVCRYPTO:BIO_mem_get_mem() failed"},
    {-66, "QSSLERR_SSL_CTRL", "QOVCRYPTO:SSL_ctrl() failed"},
    {-67, "QSSLERR_SSL_SET_VERIFY_MODE", "QOVCRYPTO:SSL_set_verify_mode() failed"},
    {-68, "QSSLERR_SET_ALPN_PROTOCOLS", "QOVCRYPTO:SSL*set_alpn_protocols() failed"},
    {-69, "QSSLERR_SESSION_CIPHERSUITES", "Setting the cipher suites of the session failed"},
    {-70, "QSSLERR_LIB_WITHOUT_NONBLOCK", "External library (QOVCRYPTOLIB) does not support non-blocking I/O"},
    {-71, "QSSLRC_EWOULDBLOCK",
     "(no error) non-blocking network read/write did not complete within caller-specified time limit"},
    {-72, "QSSLERR_BLOCKMODE_MISMATCH",
     "Caller Bug: mixing blocking and non-blocking API calls on QovSSLL is not supported"},
    {-73, "QSSLERR_TLS_RECORD_TOO_LARGE", "Received TLS record is too large"},
    {-74, "QSSLERR_BAD_SSL2_CLIENTHELLO", "Received malformed SSLv2 ClientHello"},
    {-75, "QSSLRC_NO_SSL_RESPONSE", "(no error) the server did not respond with SSL/TLS"},
    {-76, "QSSLERR_SRVNAME_NOTSERVICED", "The requested server name is not serviced"},
    {-77, "QSSLERR_UNSENT_DATA", "Data could not be sent before the session was closed"},
    {-78, "QSSLERR_UNSENT_CLNOTIFY", "The closure alert could not be sent"},
    {-79, "QSSLERR_UNKNOWN_PARAM", "Unknown parameter supplied"},
    {-80, "QSSLERR_BAD_X500DN_IN_CERT", "Peer certificate contains an empty or malformed distinguished name"},
    {-81, "QSSLERR_OWN_CERT_EXPIRED", "Own certificate has expired"},
    {-82, "QSSLERR_PSE_MISSING_PIN", "The PSE (credential file) needs a PIN"},
    {-83, "QSSLERR_PSE_NOT_EXISTING", "The PSE (credential file) does not exist"},
    {-84, "QSSLERR_BAD_CRED_BUNDLE", "Invalid credential bundle supplied"},
    {-85, "QSSLERR_CRED_BUNDLE_LIMIT", "Credential bundle is full"},
    {-86, "QSSLERR_MISSING_SESSION_CRED",
     "Caller Bug: no credential has been been configured for QSSL_HDL, can not start handshake"},
    {-87, "QSSLERR_BAD_PARAM_VALUE", "Invalid parameter value supplied"},
    {-88, "QSSLERR_CRED_ROLE_MISMATCH",
     "The role of supplied QSSL_CRED is incompatible with the role of supplied QSSL_HDL"},
    {-89, "QSSLRC_SSLV2_IS_REJECTED", "(no error) SSLv2 request rejected"},
    {-90, "QSSLERR_UNKNOWN_SESSION_PARAM", "Unknown session parameter supplied"},
    {-91, "QSSLERR_INVALID_SESSION_PARAM", "Invalid session parameter value supplied"},
    {-92, "QSSLERR_BUFFER_TOO_SMALL",
     "(no error) supplied Buffer is too small for requested data, call again with larger buffer"},
    {-93, "QSSLERR_NO_IPADDR_NAME", "TLS Extension \"Server Name Inidication\" does no support IP addresses as names"},
    {-94, "QSSLERR_NAME_TOO_LONG",
     "Supplied server name is too long, DNS hostnames are limited to 255 chars (and 64 per label)"},
    {-95, "QSSLERR_BAD_SRVNAME", "Supplied server name is not a valid DNS name"},
    {-96, "QSSLERR_UNKNOWN_CRED_PARAM", "Unknown credential parameter supplied"},
    {-97, "QSSLERR_BAD_CRED_PARAM", "Invalid credential parameter value supplied"},
    {-98, "QSSLERR_BAD_ALPN_LIST", "Invalid ALPN protocol list supplied"},
    {-99, "QSSLERR_BAD_WILDCARD_SRVNAME", "Invalid wildcard server name supplied"},
    {-100, "QSSLERR_NO_COMMON_CIPHERSUITE", "Client and server have no cipher suite in common"},
    {-101, "QSSLERR_PEER_CERT_EXPIRED", "Certificate of the peer has expired"},
    {-102, "QSSLERR_PEER_CERT_UNTRUSTED", "Certificate of the peer is not trusted"},
    {-103, "QSSLERR_HANDSHAKE_FAILURE", "SSL handshake failed"},
    {-104, "QSSLERR_ALPN_NO_COMMON_PROTOCOL", "Client and server have no ALPN protocol in common"},
    {-105, "QSSLERR_ALPN_SERVER_ABORTED", "Server aborted the handshake during ALPN negotiation"},
    {-106, "QSSLERR_MISSING_CLIENT_CERT", "Server requires a client certificate, none was sent"},
    {-107, "QSSLERR_INAPPROPRIATE_FALLBACK", "Server rejected an inappropriate protocol version fallback"},
    {-108, "QSSLERR_UNSUPP_PROTOCOL_VERSION", "Client and server have no protocol version in common"},
    {-109, "QSSLERR_CLIENT_CERT_UNTRUSTED", "Certificate of the client is not trusted"},
    {-110, "QSSLERR_CLIENT_CERT_EXPIRED", "Certificate of the client has expired"},
    {-120, "QSSLERR_ALERT_UNEXPECTED_MESSAGE", "Peer sent alert: unexpected_message"},
    {-121, "QSSLERR_ALERT_BAD_RECORD_MAC", "Peer sent alert: bad_record_mac"},
    {-122, "QSSLERR_ALERT_HANDSHAKE_FAILURE", "Peer sent alert: handshake_failure"},
    {-123, "QSSLERR_ALERT_BAD_CERTIFICATE", "Peer sent alert: bad_certificate"},
    {-124, "QSSLERR_ALERT_UNSUPP_CERTIFICATE", "Peer sent alert: unsupported_certificate"},
    {-125, "QSSLERR_ALERT_CERTIFICATE_REVOKED", "Peer sent alert: certificate_revoked"},
    {-126, "QSSLERR_ALERT_CERTIFICATE_EXPIRED", "Peer sent alert: certificate_expired"},
    {-127, "QSSLERR_ALERT_CERTIFICATE_UNKNOWN", "Peer sent alert: certificate_unknown"},
    {-128, "QSSLERR_ALERT_ILLEGAL_PARAMETER", "Peer sent alert: illegal_parameter"},
    {-129, "QSSLERR_ALERT_UNKNOWN_CA", "Peer sent alert: unknown_ca"},
    {-130, "QSSLERR_ALERT_ACCESS_DENIED", "Peer sent alert: access_denied"},
    {-131, "QSSLERR_ALERT_DECODE_ERROR", "Peer sent alert: decode_error"},
    {-132, "QSSLERR_ALERT_DECRYPT_ERROR", "Peer sent alert: decrypt_error"},
    {-133, "QSSLERR_ALERT_PROTOCOL_VERSION", "Peer sent alert: protocol_version"},
    {-134, "QSSLERR_ALERT_INSUFF_SECURITY", "Peer sent alert: insufficient_security"},
    {-135, "QSSLERR_ALERT_INTERNAL_ERROR", "Peer sent alert: internal_error"},
    {-136, "QSSLERR_ALERT_INAPPROPRIATE_FB", "Peer sent alert: inappropriate_fallback"},
    {-137, "QSSLERR_ALERT_MISSING_EXTENSION", "Peer sent alert: missing_extension"},
    {-138, "QSSLERR_ALERT_UNRECOGNIZED_NAME", "Peer sent alert: unrecognized_name"},
    {-139, "QSSLERR_ALERT_CERT_REQUIRED", "Peer sent alert: certificate_required"},
    {-200, "QSSLERR_CACHE_INIT_FAILED", "Initialization of the client session cache failed"},
    {-201, "QSSLERR_CACHE_KEY_TOO_LONG", "Tried to create a client session cache entry key string > 256 bytes"},
    {-202, "QSSLERR_FI_NO_MORE_MEMORY", "Client session cache is full"},
    {-203, "QSSLERR_CACHE_ENTRY_EXISTS", "Client session cache entry exists already"},
    {-204, "QSSLERR_FT_INSERT_FAILED", "Inserting into the client session cache failed"},
    {-205, "QSSLERR_MISSING_SEARCH_STRING", "Caller Bug: no search string supplied"},
    {-210, "QSSLERR_BAD_RECORD_HEADER", "Received malformed TLS record header"},
    {-211, "QSSLERR_TLS_RECORD_TOO_SMALL", "Received TLS record is too small"},
    {-212, "QSSLERR_BAD_CLIENTHELLO", "Received malformed ClientHello"},
    {-213, "QSSLERR_BAD_CLIENTHELLO_TLSEXT", "Received ClientHello with malformed TLS extensions"},
    {-214, "QSSLERR_TLS_FRAGMENT_TOO_LARGE", "Received fragmented handshake message is too large"},
    {-215, "QSSLERR_TOO_MANY_FRAGMENTS", "Received handshake message in too many fragments"},
    {-300, "QSSLERR_KRNMETH_BAD_SSL_TYPE", ""},
    {-301, "QSSLERR_KRNMETH_SSL_CTX_SETUP", ""},
    {-302, "QSSLERR_KRNMETH_SSL_PSE_NOT_FOUND", ""},
    {-304, "QSSLERR_KRNMETH_SET_CSUITES", ""},
    {-305, "QSSLERR_KRNMETH_GET_CSUITES", ""},
    {-306, "QSSLERR_KRNMETH_SET_PVFLAGS", ""},
    {-307, "QSSLERR_KRNMETH_INVALID_CSUITE_STR", ""},
    {-308, "QSSLERR_KRNMETH_MISSING_PSE_FILENAME", ""},
    {-309, "QSSLERR_KRNMETH_MISSING_CSUITE_STR", ""},
    {-400, "QSSLRC_SNI_BLOCKLIST_MATCH", "(no error) hostname found on sni blocklist"},
    {-401, "QSSLRC_AUTOMAGIC_SNI_INACTIVE", "(no error) automagic adding of TLS extension SNI is not enabled"},
    {-402, "QSSLRC_TLS13_BLOCKLIST_MATCH", "(no error) hostname found on tls 1.3 blocklist"},
    {-500, "QSSLRC_NOT_CLIENT_HELLO", "(no error) the record we just received was not a client hello"},
    {0, "QOV_O_K", "No error"},
    {0, nullptr, nullptr},
};

// Walks the table from the top and returns the first row with the code, so a second row for the
// same code would never be found. Because of the gaps, a row's position can't be computed from its
// code: -33 sits at index 32, but -36 at index 33. Success is the slowest named code to find, as
// its row comes last; callers that look up 0 pass over every error row first.
const QsslErrRow* FindRow(int rc) {
  // The test on the name comes before the look at the code, so the end row is never compared.
  // Without that order, a table lacking the QOV_O_K row would answer code 0 with the end row and
  // its null strings.
  for (const QsslErrRow* row = QSSL_ERROR_TABLE; row->name != nullptr; ++row) {
    // For 0 this hits the QOV_O_K row, which has to stay above the end row to be reached.
    if (row->code == rc) return row;
  }
  // Reached for codes in a gap, such as -34 or -303, and for positive numbers, since the table
  // holds only zero and negative codes. Both callers test for this null before they use the row.
  return nullptr;
}

}  // namespace

// The count comes from the array's size at compile time, so a new row is included without any
// further change. It is a number of rows, not the range of the codes: with the gaps, the lowest
// code -500 lies far beyond it.
int QovISSLErrorTableRows() {
  // One is taken off for the end row, which the array size includes. Had the table just the rows
  // for -1, 0 and the end, the division would give 3 and the result would be 2. The cast is
  // applied before the subtraction, so that is done in signed arithmetic.
  return static_cast<int>(sizeof(QSSL_ERROR_TABLE) / sizeof(QSSL_ERROR_TABLE[0])) - 1;
}

// The result is never null, which lets callers print it with %s unchecked. How long it keeps its
// content depends on the code: a name from the table is constant, but a substitute name is
// overwritten by the next unknown code looked up on the same thread. A caller that needs two
// unknown names at once, or hands one to another thread, has to copy it.
const char* QovISSLGetErrorName(int rc) {
  const QsslErrRow* row = FindRow(rc);
  // A known code returns here, before the buffer is touched, so it leaves a substitute name handed
  // out earlier unchanged.
  if (row != nullptr) return row->name;
  // One buffer per thread, so lookups on different threads never share one.
  thread_local char unknown[32];
  // The cast gives %x the unsigned argument it requires, so a negative code appears in two's
  // complement: -34 becomes QSSLERR-Unknown-0xffffffde. The four in the format is a minimum width,
  // and 5 becomes 0x0005. With a 32-bit int the longest result is 18 fixed characters, 8 digits
  // and the closing NUL, 27 bytes in all, so the 32-byte buffer never cuts it off.
  std::snprintf(unknown, sizeof(unknown), "QSSLERR-Unknown-0x%04x", static_cast<unsigned>(rc));
  return unknown;
}

// Unlike the name lookup, this one makes up nothing for an unknown code, so the caller has to
// check for null before printing. The null also tells a caller that the code isn't in the table,
// which a name alone shows only by its spelling. No buffer is involved, so the result stays valid
// for good.
const char* QovISSLGetErrorText(int rc) {
  const QsslErrRow* row = FindRow(rc);
  return row != nullptr ? row->text : nullptr;
}

// The lookup itself is left to QovISSLGetErrorName, and so are the rules for how long the result
// lives. Code inside the layer that is already writing a trace line can call that function
// directly and avoid the two extra lines produced here. The network handle's name hook does come
// through this function, so its lookups appear in the trace.
const char* QovSSLErrorName(int rc) {
  // The entry line needs level 3 and the result line only level 2, so at level 2 the trace shows
  // results without the calls' arguments.
  QSSL_TRC(3, "->> %.64s(rc=%d)\n", "QovSSLErrorName", rc);
  // Looked up outside the trace macro, because QSSL_TRC evaluates its arguments only when the
  // level is high enough. Keeping the pointer also means that the traced and the returned name are
  // the same.
  const char* name = QovISSLGetErrorName(rc);
  QSSL_TRC(2, "<<- %.64s()==%.128s\n", "QovSSLErrorName", name);
  return name;
}
