// Names as the console and the log files show them (see the header).
#include "shown_name.h"

#include <cstddef>

namespace {

// Length of the valid UTF-8 sequence at text[i] (2 to 4), or 0 when the byte there starts none.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return length;
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  switch (byte) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
  }
}

}  // namespace

std::string ShownName(const std::string& name) {
  size_t plain = 0;
  while (plain < name.size()) {
    const unsigned char byte = static_cast<unsigned char>(name[plain]);
    if (byte < 0x20 || byte >= 0x7F) break;
    ++plain;
  }
  // Printable ASCII throughout, the common case: the name as it is.
  if (plain == name.size()) return name;

  std::string out(name, 0, plain);
  out.reserve(name.size() + 8);
  for (size_t i = plain; i < name.size();) {
    const unsigned char byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const size_t length = byte >= 0x80 ? Utf8SequenceLength(name, i) : 0;
    // U+0080 to U+009F are controls too (a terminal may take U+009B as the start of a command).
    const bool c1Control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (length == 0 || c1Control) {
      const size_t count = c1Control ? 2 : 1;
      for (size_t k = 0; k < count; ++k) AppendByteEscape(out, static_cast<unsigned char>(name[i + k]));
      i += count;
      continue;
    }
    out.append(name, i, length);
    i += length;
  }
  return out;
}

std::string ShownLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    out += ShownName(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    out += '\n';
    start = end + 1;
  }
}
