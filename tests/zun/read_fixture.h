// A small, independent writer of version-2 archives for the read-side tests.
//
// It knows the byte layout only from the format tables and shares no code with
// the tool, so that tests can build exact archives (also deliberately damaged
// ones) without trusting the writer they are meant to check.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zunfix {

// The archive checksum: reflected CRC-32 step, start 0, no final inversion.
inline uint32_t Crc(const std::string& data, uint32_t crc = 0) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

inline void Le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The fields of one entry header, as written (no checks: tests lie on purpose).
struct Head {
  std::string type = "RG";
  uint32_t mode = 0100644;
  uint64_t size_low = 0;  // offsets 6..13 as one value
  uint32_t size_high = 0;
  uint64_t date = 1700000000;  // offsets 18..25 as one value
  uint32_t reserved = 0;
  std::string name;      // without NUL
  bool name_nul = true;  // append the terminating NUL
  int name_len = -1;     // stored name length; -1: the real one
  std::string user_info;
};

// A header of the given type, name, mode and size (other fields as Head has them).
inline Head EntryHead(const std::string& type, const std::string& name, uint32_t mode, uint64_t size = 0) {
  Head h;
  h.type = type;
  h.name = name;
  h.mode = mode;
  h.size_low = size & 0xFFFFFFFFu;
  h.size_high = static_cast<uint32_t>(size >> 32);
  return h;
}

class Writer {
 public:
  explicit Writer(const std::string& magic = std::string("ZUN "), const std::string& version = "2.01") {
    bytes_ = magic.substr(0, 4) + version.substr(0, 4);
  }

  Writer& Raw(const std::string& b) {
    bytes_ += b;
    return *this;
  }

  Writer& Header(const Head& h) {
    std::string name = h.name;
    if (h.name_nul) name.push_back('\0');
    bytes_ += h.type.substr(0, 2);
    Le(bytes_, h.mode, 4);
    Le(bytes_, h.size_low, 8);
    Le(bytes_, h.size_high, 4);
    Le(bytes_, h.date, 8);
    Le(bytes_, h.reserved, 4);
    Le(bytes_, h.user_info.size(), 2);
    Le(bytes_, h.name_len >= 0 ? static_cast<uint64_t>(h.name_len) : name.size(), 2);
    bytes_ += name;
    bytes_ += h.user_info;
    return *this;
  }

  Writer& Block(const std::string& code, const std::string& data) {
    bytes_ += code.substr(0, 2);
    Le(bytes_, data.size(), 4);
    bytes_ += data;
    return *this;
  }

  // A block header claiming a length, without the data.
  Writer& BlockHead(const std::string& code, uint32_t len) {
    bytes_ += code.substr(0, 2);
    Le(bytes_, len, 4);
    return *this;
  }

  Writer& Checksum(uint32_t v) {
    Le(bytes_, v, 4);
    return *this;
  }

  // A regular file stored the way the tool writes it: 64 KiB chunks, the
  // last one marked, then the checksum.
  Writer& File(const std::string& name, const std::string& data, uint32_t mode = 0100644, uint64_t date = 1700000000) {
    Head h;
    h.type = "RG";
    h.mode = mode;
    h.size_low = data.size() & 0xFFFFFFFFu;
    h.size_high = static_cast<uint32_t>(static_cast<uint64_t>(data.size()) >> 32);
    h.date = date;
    h.name = name;
    Header(h);
    if (!data.empty()) Stored(data);
    return *this;
  }

  // Stored blocks and checksum of data (also for a header written by hand).
  Writer& Stored(const std::string& data, size_t chunk = 65536) {
    size_t pos = 0;
    do {
      size_t n = std::min(chunk, data.size() - pos);
      bool last = pos + n >= data.size();
      Block(last ? "UE" : "UD", data.substr(pos, n));
      pos += n;
    } while (pos < data.size());
    return Checksum(Crc(data));
  }

  Writer& Dir(const std::string& name, uint32_t mode = 040755, uint64_t date = 1700000000) {
    Head h;
    h.type = "DR";
    h.mode = mode;
    h.date = date;
    h.name = name;
    return Header(h);
  }

  const std::string& Bytes() const { return bytes_; }

  void Save(const std::string& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  std::string bytes_;
};

}  // namespace zunfix
