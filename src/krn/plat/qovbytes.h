// qovbytes.h: reading and writing fixed-width integers in a stated byte order.
//
// Every multi-byte field of a file, a stream or a wire record goes through these helpers, so the
// byte order is written at the place that reads the field and nowhere depends on the host's.
// Pointers need no alignment. At run time each helper is one (possibly unaligned) load or store,
// plus a byte swap where the host's order differs; in a constant expression the bytes are
// assembled one by one, so the helpers also serve constexpr tables.
#ifndef QOVBYTES_H
#define QOVBYTES_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

namespace qovbytes_internal {

template <typename T>
constexpr T Swap(T v) {
  if constexpr (sizeof(T) == 2)
    return static_cast<T>(__builtin_bswap16(v));
  else if constexpr (sizeof(T) == 4)
    return static_cast<T>(__builtin_bswap32(v));
  else
    return static_cast<T>(__builtin_bswap64(v));
}

template <typename T, std::endian Order>
constexpr T Load(const uint8_t* p) {
  if (std::is_constant_evaluated()) {
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); i++) {
      const unsigned shift = Order == std::endian::little ? 8 * i : 8 * (sizeof(T) - 1 - i);
      v = static_cast<T>(v | static_cast<T>(T(p[i]) << shift));
    }
    return v;
  }
  T v;
  std::memcpy(&v, p, sizeof v);
  return Order == std::endian::native ? v : Swap(v);
}

template <typename T, std::endian Order>
constexpr void Store(uint8_t* p, T v) {
  if (std::is_constant_evaluated()) {
    for (unsigned i = 0; i < sizeof(T); i++) {
      const unsigned shift = Order == std::endian::little ? 8 * i : 8 * (sizeof(T) - 1 - i);
      p[i] = static_cast<uint8_t>(v >> shift);
    }
    return;
  }
  if (Order != std::endian::native) v = Swap(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace qovbytes_internal

// Little-endian: the least significant byte first.
constexpr uint16_t QovLoadLE16(const uint8_t* p) {
  return qovbytes_internal::Load<uint16_t, std::endian::little>(p);
}
constexpr uint32_t QovLoadLE32(const uint8_t* p) {
  return qovbytes_internal::Load<uint32_t, std::endian::little>(p);
}
constexpr uint64_t QovLoadLE64(const uint8_t* p) {
  return qovbytes_internal::Load<uint64_t, std::endian::little>(p);
}
constexpr void QovStoreLE16(uint8_t* p, uint16_t v) {
  qovbytes_internal::Store<uint16_t, std::endian::little>(p, v);
}
constexpr void QovStoreLE32(uint8_t* p, uint32_t v) {
  qovbytes_internal::Store<uint32_t, std::endian::little>(p, v);
}
constexpr void QovStoreLE64(uint8_t* p, uint64_t v) {
  qovbytes_internal::Store<uint64_t, std::endian::little>(p, v);
}

// Big-endian (network order): the most significant byte first.
constexpr uint16_t QovLoadBE16(const uint8_t* p) {
  return qovbytes_internal::Load<uint16_t, std::endian::big>(p);
}
constexpr uint32_t QovLoadBE32(const uint8_t* p) {
  return qovbytes_internal::Load<uint32_t, std::endian::big>(p);
}
constexpr uint64_t QovLoadBE64(const uint8_t* p) {
  return qovbytes_internal::Load<uint64_t, std::endian::big>(p);
}
constexpr void QovStoreBE16(uint8_t* p, uint16_t v) {
  qovbytes_internal::Store<uint16_t, std::endian::big>(p, v);
}
constexpr void QovStoreBE32(uint8_t* p, uint32_t v) {
  qovbytes_internal::Store<uint32_t, std::endian::big>(p, v);
}
constexpr void QovStoreBE64(uint8_t* p, uint64_t v) {
  qovbytes_internal::Store<uint64_t, std::endian::big>(p, v);
}

#endif  // QOVBYTES_H
