// vkmtsa.cpp: the time-stamp client. It has the crypto library build an
// RFC 3161 query over a signature, posts it by HTTP/1.0 to the time-stamp
// service, reads the reply and has the library embed it in the signature.
// Its runtime (allocator, traces, dumps) lives in vkmalloc.cpp and vkmutil.cpp.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qovni.h"
#include "qovssl.h"
#include "qssllimit.h"
#include "qovstr.h"
#include "qovthr.h"
#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace {

// VkmUtilTimestampRequest holds this lock from entry to exit, the network exchange included, so
// when threads are enabled a second request waits until the first has ended. VkmUtilHttpPost does
// not take it.
ThrCSLock g_tsaLock;
// When set, VkmUtilHttpPost calls this function instead of httpPost. A replacement has to deliver
// its reply in memory that VkmUtilFree can release, because VkmUtilTimestampRequest frees it that
// way.
VkmUtilPostFn g_post = nullptr;

// One limit bounds the whole exchange with the service (connect, TLS handshake, request, the whole
// reply), not each wait: a service that trickles its reply byte by byte ends in an error as surely
// as a silent one.
constexpr int kExchangeLimitMs = 60000;
// A variable beside the constant, so that a test can shorten the limit. It sets the deadline and
// also caps each value remainingMs returns.
int g_exchangeLimitMs = kExchangeLimitMs;
// Replies larger than this are refused, announced or not.
constexpr long kMaxBody = 1000000;
// An error reply's body goes into the message only this far: it is meant for a person to read.
constexpr size_t kMaxShownBody = 1024;

// ------------------------------------------------------------------ URLs

struct Url {
  // The port is kept as text without its colon and is not checked to be a number; the path keeps
  // its leading slash.
  std::string scheme, user, password, host, port, path;
  // These flags tell a missing part from an empty one: "h:/x" has a port that is empty, "h/x" has
  // none and gets the default in httpPost.
  bool hasUser = false, hasPort = false, hasPath = false;
  std::string text;  // without credentials
};

// A URL as it may be shown: user and password masked.
std::string maskedUrl(const char* url) {
  if (url == nullptr) return "<NULL>";
  std::string u(url);
  size_t start = u.find("://");
  // Text without "://" is searched from its start, so a URL that splitUrl rejects for that reason
  // is still masked in the error message.
  start = start == std::string::npos ? 0 : start + 3;
  size_t slash = u.find('/', start);
  size_t at = u.find('@', start);
  // An @ counts as the end of credentials only before the first slash: "u:p@h/x" becomes
  // "***@h/x", while "h/a@b" stays as it is.
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) u.replace(start, at - start, "***");
  return u;
}

// Cuts the URL from left to right: scheme, credentials, host with port, path. After the scheme,
// "u:p@h:81/x" gives user "u", password "p", host "h", port "81" and path "/x". Nothing is
// percent-decoded. Returns 0, or 1 with the error reported; on an error *out may be partly filled.
int splitUrl(VkmUtilErrorText* et, const char* url, Url* out) {
  VKMUTIL_INFO("Entering VkmUtilSplitURL()");
  if (url == nullptr) {
    VKMUTIL_ERR(et, "URL with value <NULL> is not permitted");
    return 1;
  }
  std::string u(url);
  size_t sep = u.find("://");
  if (sep == std::string::npos) {
    VKMUTIL_ERR(et, "URL \"%s\" does not have scheme/host separator (://)", maskedUrl(url).c_str());
    return 1;
  }
  out->scheme = u.substr(0, sep);
  std::string rest = u.substr(sep + 3);
  size_t slash = rest.find('/');
  size_t at = rest.find('@');
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    // The first colon ends the user, so a password may contain colons itself: "u:a:b@h" gives user
    // "u" and password "a:b".
    size_t colon = rest.find(':');
    // A colon behind the @ belongs to the port, so "u@h:81" is refused as having no password
    // separator.
    if (colon == std::string::npos || colon > at) {
      VKMUTIL_ERR(et,
                  "URL \"%s\" contains @-sign to indicate user-password-embedding, but does not have :-sign to "
                  "separate them",
                  maskedUrl(url).c_str());
      return 1;
    }
    out->user = rest.substr(0, colon);
    out->password = rest.substr(colon + 1, at - colon - 1);
    out->hasUser = true;
    rest = rest.substr(at + 1);
    // The old offset pointed into the longer string; with the credentials cut off, the slash has
    // to be searched again.
    slash = rest.find('/');
  }
  size_t colon = rest.find(':');
  // A colon after the first slash is part of the path: "h/a:b" has no port. In "h:81/x" the colon
  // is at 1 and the slash at 4, which leaves two characters, "81".
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    out->host = rest.substr(0, colon);
    out->port = rest.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
    out->hasPort = true;
  } else {
    // Without a slash the count is npos, and substr takes the whole rest as the host.
    out->host = rest.substr(0, slash);
  }
  if (slash != std::string::npos) {
    out->path = rest.substr(slash);
    out->hasPath = true;
  }
  // Put together again from its parts so that user and password drop out. httpPost shows this form
  // in its messages and sends it as the request target when it goes through a proxy.
  out->text = out->scheme + "://" + out->host + (out->hasPort ? ":" + out->port : "") + out->path;
  VKMUTIL_INFO(
      "Exit VkmUtilSplitURL(\"%s\"%s) == %d; scheme=%s, user=%s, password(length)=%d, host=%s, port=%s, "
      "path=%s",
      out->text.c_str(), out->hasUser ? " [user/password hidden]" : "", 0, out->scheme.c_str(),
      // The user is a credential too: shown masked, like the password (by its length).
      out->hasUser ? "***" : "<null>", (int)out->password.size(), out->host.c_str(),
      out->hasPort ? out->port.c_str() : "<null>", out->hasPath ? out->path.c_str() : "<null>");
  return 0;
}

// ------------------------------------------------------------------ reply reader

using Clock = std::chrono::steady_clock;

// One connection of a POST: the raw network handle and, over it, the TLS session when there is one,
// and the moment by which the whole exchange must be over. Tests may give the reader pieces of bytes
// instead of a connection (`pieces`, each read takes the next one; the end of the list is the close).
struct Conn {
  // Conn has no destructor: httpPost closes the handle in its cleanup, and proxyConnect can
  // therefore place the same handle in a second Conn without closing it twice.
  NI_HDL hdl = NI_INVALID_HDL;
  // Stays invalid until the TLS handshake has succeeded. It decides whether readChunk and sendAll
  // use TLS or the plain handle, and whether a failure is reported as 9 or as 4.
  QSSL_HDL ssl = QSSL_INVALID_HDL;
  // Counts from construction by default; httpPost sets it anew just before it connects, so that
  // setting up the libraries does not use up the exchange's time.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(g_exchangeLimitMs);
  const std::vector<std::string>* pieces = nullptr;
  // Mutable because the reading functions take the connection as const and still have to move on
  // to the next piece.
  mutable size_t nextPiece = 0;
};

// What is left of the exchange's time, in milliseconds (0 once it is over).
int remainingMs(const Conn& conn) {
  // The steady clock is not affected by changes of the system time. The cast drops fractions, so
  // less than one whole millisecond counts as time over.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(conn.deadline - Clock::now()).count();
  return left > 0 ? (int)std::min<long long>(left, g_exchangeLimitMs) : 0;
}

// Reports the end of the exchange's time; the client's code for a failed read or write.
int exchangeOver(VkmUtilErrorText* et, const Conn& conn) {
  // The message is the same for both transports; only the returned code tells whether a TLS
  // session was in use.
  VKMUTIL_ERR(et, "The exchange with the partner was not complete within %d ms", g_exchangeLimitMs);
  return conn.ssl != QSSL_INVALID_HDL ? 9 : 4;
}

// Reads up to `size` bytes: 0 with *n bytes, 1 when the peer closed the connection, 2 when it ended a
// TLS session without close_notify (what was read may be cut short), else the client's code (the
// failure reported).
int readChunk(VkmUtilErrorText* et, const Conn& conn, char* buf, int size, int* n) {
  *n = 0;
  if (conn.pieces != nullptr) {
    if (conn.nextPiece >= conn.pieces->size()) return 1;
    // One read uses up one piece, of which at most `size` bytes are delivered, so a piece should
    // not exceed the reader's 8192-byte buffer. An empty piece acts as a read that delivered
    // nothing.
    const std::string& piece = (*conn.pieces)[conn.nextPiece++];
    *n = (int)std::min(piece.size(), (size_t)size);
    std::memcpy(buf, piece.data(), (size_t)*n);
    return 0;
  }
  // Worked out anew for each read, so the waits shrink as time passes: after 45000 of 60000 ms the
  // next read may wait 15000 ms at most.
  const int left = remainingMs(conn);
  if (left == 0) return exchangeOver(et, conn);
  if (conn.ssl != QSSL_INVALID_HDL) {
    int rc = QovSSLRead(conn.ssl, buf, size, left, n);
    if (rc == QSSLRC_CONN_CLOSED) return QovISSLSessionTruncated(conn.ssl) == 1 ? 2 : 1;
    // A read that fails once the time is used up is reported as the exceeded limit, whatever error
    // the TLS library returned.
    if (rc != 0 && remainingMs(conn) == 0) return exchangeOver(et, conn);
    if (rc != 0) {
      VKMUTIL_ERR(et, "Reading of data from partner failed: QovSSLRead() == %d (%s)", rc, QovSSLErrorName(rc));
      return 9;
    }
    VKMUTIL_DETAIL("Data read from QovSSLRead (rc = %d, bytesRead = %d):", rc, *n);
    return 0;
  }
  NI_RC rc = NiRead(conn.hdl, buf, size, left, NI_RAW_IO, n);
  if (rc == NIECONN_BROKEN) return 1;
  // On the plain connection only a timeout is turned into the limit's message; other network
  // errors keep their own code and name in the message.
  if (rc == NIETIMEOUT && remainingMs(conn) == 0) return exchangeOver(et, conn);
  if (rc != 0) {
    VKMUTIL_ERR(et, "Reading of data from partner failed: NiRawRead() == %d (%s)", rc, NiIErrorName(rc));
    return 4;
  }
  VKMUTIL_DETAIL("Data read from NiRawRead (rc = %d, bytesRead = %d):", rc, *n);
  return 0;
}

// The value of a Content-Length line: decimal digits only, blanks around them allowed, at most the
// largest int; -1 for anything else (a sign, a trailing word, a list, a number that would wrap).
long contentLengthValue(const std::string& line) {
  // The caller has already matched "content-length:", which is 15 characters long; the value
  // starts behind it.
  size_t p = 15;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  const size_t digits = p;
  long value = 0;
  for (; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p) {
    value = value * 10 + (line[p] - '0');
    if (value > INT_MAX) return -1;
  }
  // A line without a digit is an error, not a length of 0.
  if (p == digits) return -1;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  // Anything left behind the digits and blanks makes the line invalid: for "12 34" the scan stops
  // at the 3 and the result is -1.
  return p == line.size() ? value : -1;
}

// An error reply's body as it is shown: its text up to the first NUL, cut after kMaxShownBody bytes
// with a note of the whole size.
std::string shownBody(const std::string& body) {
  if (body.empty()) return "No body";
  // Building from the C string is what ends the text at the first NUL. The note below still gives
  // body.size(), so its total includes bytes behind that NUL.
  std::string text(body.c_str());
  if (text.size() <= kMaxShownBody) return text;
  text.resize(kMaxShownBody);
  return text + "\n[" + std::to_string(body.size()) + " bytes in all, the first " + std::to_string(kMaxShownBody) +
         " shown]";
}

// Runs each byte through five states: 0 in a header line, 1 after its CR, 2 at the start of the
// next line, 3 after a CR there, 4 in the body. The state outlives a read, so a CR and LF that
// arrive in separate reads still match. A bare LF is accepted as a line end too. Only status 200
// gives 0, and *body is written only then.
int readResponse(VkmUtilErrorText* et, const Conn& conn, std::string* contentType, bool expectBody, std::string* body) {
  std::string line, reason, collected;
  int state = 0, status = 0;
  // `first` is true until the status line has been parsed. `lengthKnown` keeps an announced length
  // of 0 apart from no announcement at all.
  bool first = true, lengthKnown = false;
  long length = 0;
  char buf[8192];
  bool done = false;
  int empty = 0;
  while (!done) {
    int n = 0;
    const int rc = readChunk(et, conn, buf, (int)sizeof buf, &n);
    // The peer's close only ends the loop; the checks behind it decide whether the reply was
    // complete. Without an announced length the close is what marks the end of the body.
    if (rc == 1) break;
    if (rc == 2) {
      // Without close_notify only an announced length shows that nothing was cut off.
      if (lengthKnown && state == 4 && (long)collected.size() == length) break;
      VKMUTIL_ERR(et, "The partner ended the TLS connection without close_notify before the reply was complete");
      return 9;
    }
    if (rc != 0) return rc;
    // A read that keeps delivering nothing counts as the end of the data.
    if (n == 0 && ++empty >= 100) break;
    // Only 100 empty reads in a row end the reply; a single byte in between starts the count
    // again.
    if (n > 0) empty = 0;
    VkmUtilBinaryDump(nullptr, buf, (size_t)n, 0, 0);
    for (int i = 0; i < n; ++i) {
      const unsigned char b = (unsigned char)buf[i];
      bool lineEnd = false, headerEnd = false;
      switch (state) {
        // A header line is kept up to 255 bytes and the rest of it is dropped without an error, so
        // a partner that sends no line end cannot make it grow without bound.
        case 0:
          if (b == 0x0A)
            lineEnd = true;
          else if (b == 0x0D)
            state = 1;
          else if (line.size() < 255)
            line.push_back((char)b);
          break;
        case 1:
          if (b != 0x0A) {
            VKMUTIL_ERR(et, "Read data inconsistent: Expected 0x10 after 0x13 in header line separator");
            return 5;
          }
          lineEnd = true;
          break;
        // The previous line has just ended. A line end here means an empty line, which closes the
        // header; any other byte is the first one of the next header line.
        case 2:
          if (b == 0x0A)
            headerEnd = true;
          else if (b == 0x0D)
            state = 3;
          else {
            state = 0;
            line.push_back((char)b);
          }
          break;
        case 3:
          if (b != 0x0A) {
            VKMUTIL_ERR(et, "Read data inconsistent: Expected 0x10 after 0x13 in header/body separator");
            return 5;
          }
          headerEnd = true;
          break;
        case 4:
          // Tested before each byte is stored, so the first byte beyond the announced length ends
          // in an error. With a length of 0 that is the very first body byte.
          if (lengthKnown && (long)collected.size() >= length) {
            VKMUTIL_ERR(et,
                        "Read data inconsistent: Body data are already completely read (according to "
                        "content-length from header), but server sends even more data");
            return 5;
          }
          // This bounds the memory when no length was announced: 1000000 bytes are accepted, the
          // next one is refused.
          if ((long)collected.size() >= kMaxBody) {
            VKMUTIL_ERR(et, "Response body is larger than %ld bytes", kMaxBody);
            return 5;
          }
          collected.push_back((char)b);
          break;
        default:
          VKMUTIL_ERR(et, "Internal error: Reader state machine has unknown state %d", state);
          return -2;
      }
      if (lineEnd) {
        VKMUTIL_DETAIL("Read header line: %s", line.c_str());
        // In "HTTP/1.0 200 OK" the spaces are at 8 and 12, which gives status 200 and reason "OK".
        // The second space is required even if no reason follows it. The protocol version is not
        // checked.
        if (first) {
          size_t b1 = line.find(' ');
          if (b1 == std::string::npos) {
            VKMUTIL_ERR(et, "Read data inconsistent: Unable to find first <space> in status line \"%s\"", line.c_str());
            return 5;
          }
          size_t b2 = line.find(' ', b1 + 1);
          if (b2 == std::string::npos) {
            VKMUTIL_ERR(et, "Read data inconsistent: Unable to find second <space> in status line \"%s\"",
                        line.c_str());
            return 5;
          }
          if (std::sscanf(line.c_str() + b1 + 1, "%d", &status) != 1) {
            VKMUTIL_ERR(et, "Read data inconsistent: Status code in response header \"%s\" cannot be parsed",
                        line.c_str());
            return 5;
          }
          reason = line.substr(b2 + 1);
          first = false;
        } else if (line.size() >= 15 && strncasecmpMB(line.c_str(), "content-length:", 15) == 0) {
          const long v = contentLengthValue(line);
          if (v < 0) {
            VKMUTIL_ERR(et, "Content length cannot be parsed from header line \"%s\"", line.c_str());
            return 5;
          }
          // Two lengths that differ leave the body's end unknown.
          if (lengthKnown && v != length) {
            VKMUTIL_ERR(et, "Content length in header line \"%s\" differs from the length %ld announced before",
                        line.c_str(), length);
            return 5;
          }
          lengthKnown = true;
          length = v;
        } else if (contentType != nullptr && line.size() >= 13 &&
                   strncasecmpMB(line.c_str(), "content-type:", 13) == 0) {
          // The value starts behind the 13 characters of "content-type:" and runs to the end of
          // the line, parameters and trailing blanks included. httpPost compares it as a whole. If
          // the header names a type twice, the later one counts.
          size_t p = 13;
          while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
          *contentType = line.substr(p);
        }
        // State 2 appends the next line's first byte without clearing, so the buffer has to be
        // empty here.
        line.clear();
        state = 2;
      }
      if (headerEnd) {
        state = 4;
        if (!expectBody) {
          // Behind the proxy's header the same connection carries the TLS handshake. Bytes already
          // read into this buffer would be lost to the TLS session, so the header has to end
          // exactly where the read ended.
          if (i != n - 1) {
            VKMUTIL_ERR(et,
                        "While reading a response that is expected to have no body, the last byte of the "
                        "header-end mark was not on the last byte of the last read chunk of data");
            return 5;
          }
          // The proxy keeps the connection open for the tunnel, so reading has to stop here
          // instead of waiting for a close.
          done = true;
        } else if (lengthKnown && length > kMaxBody) {
          VKMUTIL_ERR(et, "Content length has value %ld (> 1000000 not supported)", length);
          return 5;
        }
      }
    }
    // A reply whose announced body is in is complete: a service that keeps the connection open
    // is not waited for. Bytes beyond it in the same read were refused above.
    if (expectBody && state == 4 && lengthKnown && (long)collected.size() == length) done = true;
  }
  if (state == 0 && first && line.empty()) {
    // Not a byte came: nothing was malformed, the peer hung up.
    VKMUTIL_ERR(et, expectBody ? "connection closed by the time-stamp service before its reply"
                               : "connection closed by the proxy before its reply");
    return 5;
  }
  // States 0 to 3 mean that the data ended inside the header.
  if (state != 4) {
    VKMUTIL_ERR(et, "Internal error: Unexpected read state %d after end of data", state);
    return 5;
  }
  // Reached with a difference when the peer closed the connection before the announced length was
  // in. Without an announcement there is nothing to compare, and what came is taken as the body.
  if (lengthKnown && (long)collected.size() != length) {
    VKMUTIL_ERR(et, "Read data inconsistent: Server sent less bytes for body than announced in content-length header");
    return 5;
  }
  // The status is judged only after the body is in, so that the service's own explanation can go
  // into the message.
  if (status != 200) {
    VKMUTIL_ERR(et, "Server response has response code %d (%s); Body:\n>>>\n%s\n<<<", status, reason.c_str(),
                shownBody(collected).c_str());
    return 6;
  }
  if (body) *body = collected;
  return 0;
}

// Asks the proxy for a tunnel to host:port; 0 once it answered 200, else the client's code.
int proxyConnect(VkmUtilErrorText* et, const Conn& conn, const std::string& host, const std::string* port) {
  const NI_HDL hdl = conn.hdl;
  // Only an https service is reached through a tunnel, which is why a missing port becomes 443.
  const std::string request =
      "CONNECT " + host + ":" + (port != nullptr ? *port : std::string("443")) + " HTTP/1.0\r\n\r\n";
  VKMUTIL_DETAIL("Sending proxy request:\n%s", request.c_str());
  std::string sent = request;
  // Bytes outside ASCII are replaced one for one, so the length stays the same.
  for (char& ch : sent)
    if ((unsigned char)ch >= 0x80) ch = '#';
  VKMUTIL_DETAIL("Data given to NiRawWrite for proxy request:");
  VkmUtilBinaryDump(nullptr, sent.data(), sent.size(), 0, 0);
  int written = 0;
  const int left = remainingMs(conn);
  if (left == 0) return exchangeOver(et, conn);
  NI_RC nrc = NiWrite(hdl, sent.data(), (int)sent.size(), left, NI_RAW_IO, &written);
  // A partial write counts as a failure too; the rest is not sent in a second attempt.
  if (nrc != 0 || written != (int)sent.size()) {
    VKMUTIL_ERR(et, "Writing proxy request failed: NiRawWrite(%d) == %d (%s)", (int)sent.size(), nrc,
                NiIErrorName(nrc));
    return 4;
  }
  VKMUTIL_DETAIL("Written %d bytes for proxy request", written);
  VKMUTIL_DETAIL("Beginning to read data from partner");
  // The CONNECT answer comes over the plain connection, within the same exchange limit.
  Conn plain;
  plain.hdl = hdl;
  // Copied because a new Conn would start a full limit of its own; the tunnel's answer has to fit
  // into the time already running.
  plain.deadline = conn.deadline;
  // No type and no body are asked for: the proxy's status alone decides.
  return readResponse(et, plain, nullptr, false, nullptr);
}

// Sends all of data over the connection: 0, or the client's code (the failure reported as `what`).
int sendAll(VkmUtilErrorText* et, const Conn& conn, const void* data, int length, const char* what) {
  // Header and body are sent by separate calls, and each gets only the time that is left when it
  // starts.
  int written = 0;
  const int left = remainingMs(conn);
  if (left == 0) return exchangeOver(et, conn);
  if (conn.ssl != QSSL_INVALID_HDL) {
    int rc = QovSSLWrite(conn.ssl, data, length, left, &written);
    if (rc != 0 || written != length) {
      VKMUTIL_ERR(et, "Writing %s failed: QovSSLWrite(%d) == %d (%s)", what, length, rc, QovSSLErrorName(rc));
      return 9;
    }
    return 0;
  }
  NI_RC nrc = NiWrite(conn.hdl, data, length, left, NI_RAW_IO, &written);
  if (nrc != 0 || written != length) {
    VKMUTIL_ERR(et, "Writing %s failed: NiRawWrite(%d) == %d (%s)", what, length, nrc, NiIErrorName(nrc));
    return 4;
  }
  return 0;
}

// Checks both URLs before any library is started, so those errors return directly; once NiInit has
// succeeded, every exit goes through cleanup. On success *reply is memory from VkmUtilAlloc that
// the caller has to free; on an error neither output is written. The codes tell the failures
// apart: 4 network, 5 malformed reply, 6 status other than 200, 7 wrong content type, 9 TLS.
int httpPost(VkmUtilErrorText* et, const char* url, const char* proxyUrl, const char* bodyType, uint64_t bodyLength,
             const unsigned char* body, const char* replyType, unsigned char** reply, uint64_t* replyLength) {
  if (url == nullptr) {
    VKMUTIL_ERR(et, "API usage error: URL for host not given");
    return 2;
  }
  Url service, proxy;
  int rc = splitUrl(et, url, &service);
  if (rc != 0) return rc;
  const bool https = strcasecmpMB(service.scheme.c_str(), "https") == 0;
  if (!https && strcasecmpMB(service.scheme.c_str(), "http") != 0) {
    VKMUTIL_ERR(et, "Host-URL \"%s\" specifies an unsupported scheme \"%s\"", service.text.c_str(),
                service.scheme.c_str());
    return 3;
  }
  const bool viaProxy = proxyUrl != nullptr;
  Conn conn;
  QSSL_HDL session = QSSL_INVALID_HDL;
  bool withClientPse = false;
  if (viaProxy) {
    if ((rc = splitUrl(et, proxyUrl, &proxy)) != 0) return rc;
    if (strcasecmpMB(proxy.scheme.c_str(), "http") != 0) {
      VKMUTIL_ERR(et, "Proxy-URL \"%s\" specifies an unsupported scheme \"%s\"", proxy.text.c_str(),
                  proxy.scheme.c_str());
      return 3;
    }
    if (proxy.hasUser) {
      VKMUTIL_ERR(et, "Proxy URL \"%s\" specifies user/password; this code does not support proxy authentication",
                  proxy.text.c_str());
      return 2;
    }
  }
  NI_RC nrc = NiInit();
  // A direct return, not a jump to cleanup: NiExit is called only after NiInit has succeeded.
  if (nrc != 0) {
    VKMUTIL_ERR(et, "NiInit() == %d (%s)", nrc, NiIErrorName(nrc));
    return 4;
  }
  // The peer that is really connected to. Its default port follows the service's scheme, so a
  // proxy named without a port is contacted on 443 for an https service and on 80 for http.
  const Url& target = viaProxy ? proxy : service;
  const std::string port = target.hasPort ? target.port : (https ? "443" : "80");
  // A reference, so that the handle filled in by the connect is the one the read and write
  // functions use and cleanup closes.
  NI_HDL& hdl = conn.hdl;
  int code = 0;
  // Declared ahead of the first goto, because C++ does not allow a jump past initialised variables
  // into their scope. The request is built in a block of its own for the same reason.
  std::string header, sent, ctype, received;
  if (https) {
    if (vkm_trc_on) QovSSLSetTraceFile();
    // The client's own key file when one is named, else the anonymous trust store beside the program's
    // working directory.
    qovssl_init_params params{};
    params.size = sizeof params;
    const char* clientPse = std::getenv("QOVMANIFEST_SSL_PSE");
    if (clientPse != nullptr) {
      params.default_creds = QSSL_DEFCRED_CLIENT;
      params.client_pse = clientPse;
    } else {
      params.default_creds = QSSL_DEFCRED_ANON;
      params.anon_pse = "./QOVSSL.pse";
    }
    // Remembered for the session below: its role and certificate mode have to match the
    // credentials the library was initialised with.
    withClientPse = clientPse != nullptr;
    int src = QovSSLInit(0, &params, nullptr);
    if (src != 0) {
      VKMUTIL_ERR(et, "Error in SSL initialization: QovSSLInit() == %d (%s)", src, QovSSLErrorName(src));
      // A missing TLS library gets its own code, 11, so that callers can tell it from a failed
      // initialisation.
      code = src == QSSLERR_LIB_NOT_FOUND ? 11 : 9;
      goto cleanup;
    }
  }
  // The exchange's time starts with the connect.
  conn.deadline = Clock::now() + std::chrono::milliseconds(g_exchangeLimitMs);
  // The connect may use the whole limit; each later step gets what the connect has left over.
  nrc = NiRawHandle(target.host.c_str(), port.c_str(), g_exchangeLimitMs, &hdl);
  if (nrc != 0) {
    VKMUTIL_ERR(et, "Connection to host/proxy failed: NiRawHandle(\"%s\",%s) == %d (%s)", target.host.c_str(),
                port.c_str(), nrc, NiIErrorName(nrc));
    code = 4;
    goto cleanup;
  }
  VKMUTIL_INFO("Connected to host/proxy \"%s\"", target.host.c_str());
  if (https) {
    // The service's certificate is verified and its name matched against the host in both roles.
    int src = withClientPse ? QovSSLSessionInit(&session, ROLE_CLIENT, AUTH_USE_CLIENT_CERT)
                            : QovSSLSessionInit(&session, ROLE_ANON_CLIENT, AUTH_NO_CLIENT_CERT);
    if (src != 0) {
      VKMUTIL_ERR(et, "Error in SSL session initialization: QovSSLSessionInit() == %d (%s)", src, QovSSLErrorName(src));
      code = 9;
      goto cleanup;
    }
    if ((src = QovSSLSetNiHdl(session, hdl)) != 0) {
      VKMUTIL_ERR(et, "Error in SSL: QovSSLSetNiHdl() == %d (%s)", src, QovSSLErrorName(src));
      code = 9;
      goto cleanup;
    }
    // The tunnel has to stand before the handshake starts, because the TLS session runs through
    // the proxy to the service. Until then the CONNECT exchange uses the plain handle.
    if (viaProxy && (code = proxyConnect(et, conn, service.host, service.hasPort ? &service.port : nullptr)) != 0)
      goto cleanup;
    // The name is the service's host even when the connection itself goes to a proxy, since it is
    // the service that presents the certificate.
    if ((src = QovSSLSetTargetHostname(session, service.host.c_str())) != 0) {
      VKMUTIL_ERR(et, "Error in SSL: QovSSLSetTargetHostname(%s) == %d (%s)", service.host.c_str(), src,
                  QovSSLErrorName(src));
      code = 9;
      goto cleanup;
    }
    if (remainingMs(conn) == 0) {
      code = exchangeOver(et, conn);
      goto cleanup;
    }
    // The timeout is set right before the start, so the handshake is charged for the time used by
    // connect and tunnel. If setting it fails, the session is not started, and src holds the error
    // of the call that failed.
    if ((src = QovISSLSetStartTimeout(session, remainingMs(conn))) != 0 || (src = QovSSLSessionStart(session)) != 0) {
      VKMUTIL_ERR(et, "Error in SSL: QovSSLSessionStart() == %d (%s)", src, QovSSLErrorName(src));
      code = 9;
      goto cleanup;
    }
    // From here on sendAll and readChunk go through TLS. Cleanup uses `session` instead, so a
    // session that failed before this line is released as well.
    conn.ssl = session;
  }
  {
    // A proxy needs the whole URL to find the service; the service itself gets only the path, or
    // "/" if the URL has none.
    const std::string requestTarget = viaProxy ? service.text : (service.hasPath ? service.path : "/");
    header = "POST " + requestTarget + " HTTP/1.0\r\nUser-Agent: QOV\r\nAccept-Encoding: \r\n";
    header += std::string("Accept: ") + replyType + "\r\n";
    // Two versions are built side by side: `header` is sent, `masked` goes to the traces. A new
    // header field has to be added to both, and a secret one masked in the second.
    std::string masked = header;
    if (service.hasUser) {
      // splitUrl ended the credentials at the first @, so neither part can contain one. That
      // leaves @ free to mark bytes outside ASCII, which the search below then finds.
      std::string cred = service.user + ":" + service.password;
      for (char& ch : cred)
        if ((unsigned char)ch >= 0x80) ch = '@';
      if (cred.find('@') != std::string::npos) {
        VKMUTIL_ERR(et,
                    "URL includes username/password which leave the pure ASCII character set. This simple HTTP "
                    "client code cannot handle such complex stuff. Contact the server administrator and let her "
                    "give you username and password in ASCII only.");
        code = 1;
        goto cleanup;
      }
      // Base64 turns 3 bytes into 4, padded to a multiple of 4; twice the input plus 8 leaves room
      // for that. The string is cut to the real length after encoding.
      std::string b64(cred.size() * 2 + 8, '\0');
      size_t outLength = 0;
      if (haEncBase64UC(cred.data(), cred.size(), b64.data(), b64.size(), &outLength, 0) != 0) {
        VKMUTIL_ERR(et, "haEncBase64UC() == %d", -3);
        code = 10;
        goto cleanup;
      }
      b64.resize(outLength);
      header += "Authorization: Basic " + b64 + "\r\n";
      masked += "Authorization: Basic ********\r\n";
    }
    // The second line end at the tail's end is the empty line that closes the header, so no field
    // may be added behind it.
    std::string tail = std::string("Content-Type: ") + bodyType +
                       "\r\nContent-Length: " + std::to_string((int)bodyLength) + "\r\n\r\n";
    header += tail;
    masked += tail;
    VKMUTIL_DETAIL("Sending header fields:\n%s", masked.c_str());
    sent = header;
    for (char& ch : sent)
      if ((unsigned char)ch >= 0x80) ch = '#';
    VKMUTIL_DETAIL("Data given to NiRawWrite/QovSSLWrite for header:");
    // Dumps the masked text, not `sent`, to keep the encoded credentials out of the trace; its
    // length can therefore differ from the number of bytes written.
    VkmUtilBinaryDump(nullptr, masked.data(), masked.size(), 0, 0);
    if ((code = sendAll(et, conn, sent.data(), (int)sent.size(), "header")) != 0) goto cleanup;
    VKMUTIL_DETAIL("Written %d bytes for header to \"%s\"", (int)sent.size(), service.text.c_str());
    if (bodyLength > 0) {
      VKMUTIL_DETAIL("Data given to NiRawWrite/QovSSLWrite for body:");
      VkmUtilBinaryDump(nullptr, body, (size_t)bodyLength, 0, 0);
      if ((code = sendAll(et, conn, body, (int)bodyLength, "body")) != 0) goto cleanup;
      VKMUTIL_DETAIL("Written %d bytes for body to \"%s\"", (int)bodyLength, service.text.c_str());
    }
    VKMUTIL_DETAIL("Beginning to read data from partner");
    ctype = "\x01";  // marks "no content type seen"
    code = readResponse(et, conn, &ctype, true, &received);
    if (code != 0) goto cleanup;
    // The marker survives only if no content type line came. A line with an empty value leaves an
    // empty string and fails the comparison below instead.
    if (ctype == "\x01") {
      VKMUTIL_ERR(et, "Server response does not specify content type, but \"%s\" is expected to be found", replyType);
      code = 7;
      goto cleanup;
    }
    if (strcasecmpMB(ctype.c_str(), replyType) != 0) {
      VKMUTIL_ERR(et, "Server response specifies content type in header as \"%s\", but \"%s\" is expected to be found",
                  ctype.c_str(), replyType);
      code = 7;
      goto cleanup;
    }
    unsigned char* out = static_cast<unsigned char*>(VkmUtilAlloc(0, received.size(), 0, __LINE__));
    if (out == nullptr) {
      code = -1;
      goto cleanup;
    }
    std::memcpy(out, received.data(), received.size());
    *reply = out;
    *replyLength = received.size();
    VKMUTIL_INFO("Read proper response of %d bytes", (int)received.size());
  }
cleanup:
  // Taken down in the reverse order of setup: the TLS session runs over the network handle, so it
  // ends before the handle is closed, and the libraries are released last.
  if (session != QSSL_INVALID_HDL) QovSSLSessionDone(&session);
  if (hdl != NI_INVALID_HDL) NiCloseHandle(hdl);
  if (https) QovSSLDone();
  NiExit();
  return code;
}

}  // namespace

// The way into the HTTP client for the time-stamp request, with the test replacement taking
// precedence. The second parameter is ignored.
int VkmUtilHttpPost(VkmUtilErrorText* errorText, int, const char* url, const char* proxyUrl, const char* bodyType,
                    uint64_t bodyLength, const unsigned char* body, const char* replyType, unsigned char** reply,
                    uint64_t* replyLength) {
  if (g_post != nullptr)
    return g_post(errorText, url, proxyUrl, bodyType, bodyLength, body, replyType, reply, replyLength);
  return httpPost(errorText, url, proxyUrl, bodyType, bodyLength, body, replyType, reply, replyLength);
}

// A null pointer brings back the real client. No lock is taken, so this belongs before requests
// run.
void VkmUtilSetPostForTests(VkmUtilPostFn fn) {
  g_post = fn;
}

// Zero or a negative value restores the 60000 ms. Connections already under way keep their
// deadline.
void VkmUtilSetNetTimeoutForTests(int ms) {
  g_exchangeLimitMs = ms > 0 ? ms : kExchangeLimitMs;
}

// Runs the reply reader over given pieces without a network, which makes it possible to test how a
// reply split at any byte is handled. *contentType comes back empty if the type was not wanted or
// not found.
int VkmUtilHttpReadPieces(VkmUtilErrorText* errorText, const std::vector<std::string>& pieces, bool wantType,
                          bool expectBody, std::string* contentType, std::string* body) {
  Conn conn;
  conn.pieces = &pieces;
  std::string type;
  const int rc = readResponse(errorText, conn, wantType ? &type : nullptr, expectBody, body);
  if (contentType != nullptr) *contentType = type;
  return rc;
}

// Runs the steps in order, each only while `code` is still 0: build the query, post it, embed the
// reply. Success and failure then share one release of memory and one transfer of code and message
// to req->result. The stamped signature is set only on success, in memory from VkmUtilAlloc that
// passes to the caller.
void VkmUtilTimestampRequest(VkmUtilTsaRequest* req) {
  ThrCSLockGuard lock(&g_tsaLock, thr_enabled);
  VkmUtilErrorText* et = req->result ? req->result->errorText : nullptr;
  ZrpFunctionTable* t = req->table;
  VKMUTIL_INFO("Entering function \"%s\"", "VkmUtilTimestampRequest");
  VKMUTIL_DETAIL(
      "Input data::\nSignature Length        : %d\nSignature PSE Path      : %s\nSignature PSE Password  : "
      "%s\nTimestamp Authority URL : Not traced here, might contain password; check trace of method "
      "VkmUtilSplitURL()\nHTTP Proxy URL          : %s",
      req->signatureLength, req->signerPse ? req->signerPse : "<NULL>", req->password ? "<Present>" : "<NULL>",
      maskedUrl(req->proxyUrl).c_str());
  VKMUTIL_DETAIL("Input signature:\n");
  VkmUtilBinaryDump(nullptr, req->signature, (size_t)req->signatureLength, 0, 0);
  const char* format = req->signatureFormat ? req->signatureFormat : "PKCS7";
  const char* hash = req->signatureHashName ? req->signatureHashName : "SHA256";
  // Both buffers are allocated by the crypto library and go back through its own delete function,
  // while `reply` comes from VkmUtilAlloc and goes back through VkmUtilFree. The two must not be
  // mixed.
  void *query = nullptr, *stamped = nullptr;
  unsigned queryLength = 0, stampedLength = 0;
  unsigned char* reply = nullptr;
  uint64_t replyLength = 0;
  SigRcpZrpInfo* info = nullptr;
  int code = 0;
  auto delOctets = ZrpFn<ZrpDELZrpOctetstring_t>(t, ZRP_SLOT_DELZrpOctetstring);
  auto delInfo = ZrpFn<ZrpDELSigRcpZrpInfo_t>(t, ZRP_SLOT_DELSigRcpZrpInfo);

  if (t == nullptr || !t->available[51]) {
    VKMUTIL_ERR(et, "QOVCRYPTOLIB does not contain function \"ZrpGetTimeStampReq()\"");
    code = 12;
  } else {
    auto getReq = ZrpFn<ZrpGetTimeStampReq_t>(t, ZRP_SLOT_GetTimeStampReq);
    // If the table has no pointer for the function, 16 takes the place of its result, so this case
    // follows the same error path as a failed call.
    int zrc = getReq ? getReq(format, (unsigned)std::strlen(format), hash, (unsigned)std::strlen(hash), 1,
                              req->signature, (unsigned)req->signatureLength, &query, &queryLength)
                     : 16;
    if (zrc != 0) {
      VKMUTIL_ERR(et, "ZrpLibGetTimeStampReq() == %d", zrc);
      VkmUtilTraceZrpError(et, t, zrc);
      code = 12;
    }
  }
  if (code == 0) {
    VkmUtilDumpToFiles(et, req->signature, (size_t)req->signatureLength, "signature_for_timestamp_request",
                       "Signature for which the timestamp request is created");
    VkmUtilDumpToFiles(et, query, queryLength, "timestamp_request", "Timestamp request");
    code =
        VkmUtilHttpPost(et, 0, req->tsaUrl, req->proxyUrl, "application/timestamp-query", queryLength,
                        static_cast<const unsigned char*>(query), "application/timestamp-reply", &reply, &replyLength);
    if (code != 0)
      VKMUTIL_ERR(et, "Timestamp request failed");
    else
      VkmUtilDumpToFiles(et, reply, (size_t)replyLength, "timestamp_response", "Timestamp response");
  }
  // The table may be read here because code 0 means that the first check found it present; the
  // order of the two conditions matters.
  if (code == 0 && !t->available[52]) {
    VKMUTIL_ERR(et, "QOVCRYPTOLIB does not contain function \"ZrpAddTimeStampResp()\"");
    code = 12;
  }
  if (code == 0) {
    auto addResp = ZrpFn<ZrpAddTimeStampResp_t>(t, ZRP_SLOT_AddTimeStampResp);
    // An empty PSE path or password is treated like a missing one and passed as a null pointer
    // with length 0.
    const char* pse = (req->signerPse && *req->signerPse) ? req->signerPse : nullptr;
    const char* pw = (req->password && *req->password) ? req->password : nullptr;
    int zrc = addResp
                  ? addResp(format, (unsigned)std::strlen(format), 1, 0, req->signature, (unsigned)req->signatureLength,
                            query, queryLength, reply, (unsigned)replyLength, pse, pse ? (unsigned)std::strlen(pse) : 0,
                            pw, pw ? (unsigned)std::strlen(pw) : 0, &info, &stamped, &stampedLength)
                  : 16;
    // Looked at before the result is tested, so the signer is traced even when embedding failed.
    // The id comes with a length and is copied by it, without relying on a closing NUL.
    if (info != nullptr && info->idLength > 0) {
      std::string id(reinterpret_cast<const char*>(info->id), info->idLength);
      VKMUTIL_INFO("Timestamp signer info: RcpId = \"%s\", uResult = %d", id.c_str(), info->result);
    }
    if (zrc != 0) {
      VKMUTIL_ERR(et, "ZrpLibAddTimeStampResp() == %d", zrc);
      VkmUtilTraceZrpError(et, t, zrc);
      code = 12;
    } else {
      // The result is copied because the library's buffer is released below, while the caller
      // keeps the signature beyond this call.
      unsigned char* copy = static_cast<unsigned char*>(VkmUtilAlloc(0, stampedLength, 0, __LINE__));
      if (copy == nullptr) {
        code = -1;
      } else {
        VkmUtilDumpToFiles(et, stamped, stampedLength, "signature_with_timestamp", "Signature with embedded timestamp");
        std::memcpy(copy, stamped, stampedLength);
        req->stampedSignature = copy;
        req->stampedSignatureLength = (int)stampedLength;
        VKMUTIL_DETAIL("Output data::\nSignature with timestamp length : %d", (int)stampedLength);
        VKMUTIL_DETAIL("Output signature with timestamp:\n");
        VkmUtilBinaryDump(nullptr, copy, stampedLength, 0, 0);
      }
    }
  }
  // The query is released only here because embedding the reply needs it again. Pointers of steps
  // that were not reached are still null and are skipped.
  if (query != nullptr && delOctets) delOctets(&query, &queryLength);
  if (stamped != nullptr && delOctets) delOctets(&stamped, &stampedLength);
  if (info != nullptr && delInfo) delInfo(&info);
  VkmUtilFree(reply, __LINE__);

  if (req->result != nullptr) {
    VkmUtilResult* r = req->result;
    // Lack of memory overrides whatever code the steps produced. The message then points to a
    // fixed text, not to a buffer allocated here, so it must not be handled like the copy made
    // below.
    if (VkmUtilLowMemory) {
      r->code = -1;
      r->message = const_cast<char*>(VKMUTIL_LOW_MEMORY_TEXT);
    } else {
      r->code = code;
      // Without error text the message field is left as the caller set it.
      if (et != nullptr && et->text != nullptr && et->text[0] != '\0') {
        size_t n = std::strlen(et->text);
        char* m = static_cast<char*>(VkmUtilAlloc(1, 0, n + 1, __LINE__));
        if (m == nullptr) {
          r->code = -1;
          r->message = const_cast<char*>(VKMUTIL_LOW_MEMORY_TEXT);
        } else {
          // The n + 1 bytes include the closing NUL.
          std::memcpy(m, et->text, n + 1);
          r->message = m;
        }
      }
    }
    if (et != nullptr) {
      // The text has been copied into the result, so the collecting buffer can go. Pointer and
      // capacity are reset together so that later use starts from an empty buffer and does not
      // touch the freed one.
      VkmUtilFree(et->text, __LINE__);
      et->text = nullptr;
      et->capacity = 0;
    }
    VKMUTIL_INFO("Exiting function \"%s\" with return code %d (message: %s)", "VkmUtilTimestampRequest", r->code,
                 r->message ? r->message : "<No message available>");
  }
}
