// qovunc.cpp: UNC path mapping.
//
// Names are converted between the narrow code page of this platform (UTF-8) and the share service's
// UTF-16. A share directory given as a POSIX path (leading "/") gets the rest of the path with "/"
// separators, so the result names a real local file.
#include "qovunc.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntport.h"
#include "qovplat.h"
#include "qovstr.h"

namespace {

// Turns a path on one of this computer's own shares into the share's local directory plus the
// remaining path. UncToLocalPath drives the work: SplitLocalUncPath cuts out host, share and rest
// and has IsThisComputer judge the host, ShareDirectory asks the share service for the directory,
// and JoinSharePath puts directory and rest together. The caller's buffer is written in one last
// step, so a foreign host, an unknown share or a result that is too long leaves the path as it
// was.
constexpr size_t kMaxShareNameUnits = 261;

// UTF-8 to UTF-16 (invalid bytes pass as U+FFFD); at most `maxUnits` units.
std::u16string ToUtf16(const char* text, size_t maxUnits) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0 && out.size() < maxUnits) {
    uint32_t c = *p++;
    int more = 0;
    // The lead byte tells how many continuation bytes follow and keeps its payload bits: E2 82 AC
    // starts with c = 2 and more = 2, and the loop below builds 0x20AC.
    if (c >= 0xF0 && c < 0xF8) {
      c &= 0x07;
      more = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      more = 1;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    for (; more > 0; --more) {
      // The byte that breaks the sequence is not consumed, so it starts the next character. The
      // terminating zero fails this test too, which keeps a cut-off sequence from reading past the
      // end of the text.
      if ((*p & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (*p++ & 0x3F);
    }
    // Characters above the 16-bit range become a surrogate pair: 0x1F600 leaves 0xF600 after the
    // subtraction and is written as D83D DE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c));
    }
  }
  return out;
}

std::string ToUtf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; *p != 0; ++p) {
    uint32_t c = *p;
    // Looking at p[1] is within the text even for the last unit, because the terminating zero is
    // there and fails the range test.
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The computer's own name is read first, and without it even "." is refused. The name comparison,
// which ignores case, comes before nt_qos_init, so the network layer is started just for hosts
// that it does not settle.
bool IsThisComputer(const std::string& host) {
  std::string computer;
  if (!PlatHostName(&computer)) return false;
  if (host == "." || strcasecmp(host.c_str(), computer.c_str()) == 0) return true;
  if (nt_qos_init() != 0) return false;
  if (host == "localhost" || host == "127.0.0.1") return true;
  if (!ni_ipv4_only() && host == "::1") return true;
  return nt_is_local_address(host.c_str()) != 0;
}

// Asks the share service for the local directory of a share; the registry road has no counterpart here.
bool ShareDirectory(const char* share, std::string* directory) {
  std::u16string name = ToUtf16(share, kMaxShareNameUnits);
  NtBYTE* buffer = nullptr;
  NtDWORD rc = NtLazyImportTable.NetShareGetInfo(nullptr, const_cast<char16_t*>(name.c_str()), 2, &buffer);
  if (rc != 0 || buffer == nullptr) return false;
  const auto* info = reinterpret_cast<const NtSHARE_INFO_2*>(buffer);
  bool found = info->shi2_path != nullptr;
  // The directory is copied out before the record is freed, since shi2_path may point into that
  // block.
  if (found) *directory = ToUtf8(info->shi2_path);
  // A provider hands the record over as one block from malloc.
  std::free(buffer);
  return found;
}

}  // namespace

// For "\\srv\data\dir\a.txt" with srv as this computer, share becomes "data" and rest
// "\dir\a.txt". A path that ends with the share name, without a further backslash, gives 0.
int SplitLocalUncPath(const char* path, char* share, char* rest, size_t outSize) {
  if (path == nullptr || path[0] != '\\' || path[1] != '\\') return 0;
  const char* hostStart = path + 2;
  const char* hostEnd = std::strchr(hostStart, '\\');
  if (hostEnd == nullptr) return 0;
  size_t hostLength = static_cast<size_t>(hostEnd - hostStart);
  // Longer host names exceed every name this computer can have.
  if (hostLength == 0 || hostLength > UNC_MAX_HOST) return 0;
  if (!IsThisComputer(std::string(hostStart, hostLength))) return 0;
  const char* shareStart = hostEnd + 1;
  const char* shareEnd = std::strchr(shareStart, '\\');
  if (shareEnd == nullptr) return 0;
  if (share != nullptr) strncpy_s_port(share, outSize, shareStart, static_cast<size_t>(shareEnd - shareStart));
  if (rest != nullptr) strncpy_s_port(rest, outSize, shareEnd, std::strlen(shareEnd));
  return 1;
}

int JoinSharePath(char* base, size_t baseSize, const char* rest) {
  size_t length = strnlen_port(base, baseSize);
  // A length equal to the buffer size means that no terminator was found inside the buffer.
  if (length == baseSize) return QOV_STR_ERANGE;
  size_t keep = length;
  // Dropping the separator avoids a doubled one: "C:\" and "\dir" keep two characters and give
  // "C:\dir".
  if (keep > 0 && (base[keep - 1] == '\\' || base[keep - 1] == '/')) --keep;
  size_t restLength = std::strlen(rest);
  if (keep + restLength + 1 > baseSize) return QOV_STR_ERANGE;
  std::memmove(base + keep, rest, restLength + 1);
  return 0;
}

void UncToLocalPath(char* path) {
  if (path == nullptr) return;
  size_t pathLength = std::strlen(path);
  // Each piece is shorter than the whole path, so buffers of the path's own size cannot cut it.
  std::string share(pathLength + 1, '\0');
  std::string rest(pathLength + 1, '\0');
  if (!SplitLocalUncPath(path, share.data(), rest.data(), pathLength + 1)) return;
  std::string directory;
  if (!ShareDirectory(share.c_str(), &directory)) return;
  std::string tail = rest.c_str();
  if (!directory.empty() && directory[0] == '/') {
    for (char& c : tail) {
      if (c == '\\') c = '/';
    }
  }
  // Room for both parts and the terminator; a share directory that ends in a separator merely
  // leaves one byte unused.
  std::string joined(directory.size() + tail.size() + 1, '\0');
  std::memcpy(joined.data(), directory.c_str(), directory.size() + 1);
  if (JoinSharePath(joined.data(), joined.size(), tail.c_str()) != 0) return;
  size_t joinedLength = std::strlen(joined.c_str());
  // The path's present length is all that is known of the caller's buffer, so a longer result is
  // dropped; one of equal length still fits.
  if (joinedLength > pathLength) return;
  std::memcpy(path, joined.c_str(), joinedLength + 1);
}
