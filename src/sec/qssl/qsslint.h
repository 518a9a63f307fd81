// Internal state and provider interface of the TLS layer.
#pragma once

#include "qsslerr.h"

// Cache limits of the layer; QovSSLInit settles them from the caller's record.
struct QsslLimits {
  int client_cache_size = 500;
  int client_lifetime = 3600;
  int server_cache_size = 15000;
  int server_lifetime = 1800;
};

// Applies a caller's record (or none) to the limits as QovSSLInit does.
void QovISSLSettleLimits(QsslLimits* limits, const qovssl_init_params* params);
// The limits currently in force.
const QsslLimits& QovISSLLimits();

// Provider start and stop. The start loads the crypto library and resolves its SSL functions.
int VeltSSL_Init(int read_profile, qovssl_init_params* init_params, void** provider, int version);
int VeltSSL_Done();

// Default file name of the crypto library.
inline constexpr const char* QSSL_DEFAULT_CRYPTO_LIB = "libqovcrypto.so";
