// qovcrc.h: the one CRC-32 of the code base (reflected polynomial 0xEDB88320).
//
// Every user works on the bare register: crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8) for each byte,
// with no preset and no final inversion. The archive checksum starts the register at 0; the usual
// CRC-32 (zlib's crc32, the hash library's "CRC32") presets and inverts around it:
//   crc32(c, data) == ~QovCrc32Update(~c, data).
// On processors with carry-less multiplication the register is folded 64 bytes at a time; elsewhere
// eight table lookups consume eight bytes. The choice is made once, on the first call.
#ifndef QOVCRC_H
#define QOVCRC_H

#include <cstddef>
#include <cstdint>

// Runs the register over `length` bytes and returns the new register.
uint32_t QovCrc32Update(uint32_t crc, const void* data, size_t length);

// The register over A followed by B, from the register over A (any start), the register over B
// started at 0, and B's length in bytes. Lets independently checked pieces be joined in order.
uint32_t QovCrc32Combine(uint32_t crcFirst, uint32_t crcSecondFromZero, uint64_t secondLength);

// Which path QovCrc32Update takes: 1 when carry-less multiplication is in use. Tests can force the
// portable path (0) or ask for the fast one again (1, taken only where the processor has it).
int QovCrc32FastPath();
void QovCrc32SelectPath(int fast);

namespace qovcrc_internal {
// The portable eight-bytes-per-step path and the byte-at-a-time step, for tests and short inputs.
uint32_t Slice8(uint32_t crc, const uint8_t* data, size_t length);
uint32_t Bytewise(uint32_t crc, const uint8_t* data, size_t length);
}  // namespace qovcrc_internal

#endif  // QOVCRC_H
