// hacore_internal.h: private to the hash library (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint32_t haSha256K[64];

// True when the processor has the SHA extensions (checked once).
bool haShaNiAvailable();
void haSha1BlocksShaNi(uint32_t* h, const unsigned char* p, size_t nblocks);
void haSha256BlocksShaNi(uint32_t* h, const unsigned char* p, size_t nblocks);

// Tests switch the accelerated cores off to check the portable ones.
void haSetAccel(bool on);
bool haAccelInUse();
