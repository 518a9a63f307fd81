/* fakecrypto.c: small libraries with the crypto library's names, each broken in
 * one way (FAKE_MISSING lacks one function, FAKE_INIT_FAILS cannot start,
 * FAKE_SHORT_VERSION has a version record that is too short, FAKE_LOW_LEVEL is
 * below the required level), for the loader tests. */
#include <string.h>

#include "qovcrypto_api.h"

#ifdef FAKE_MISSING
#define ZrpDigest ZrpDigest_absent
#endif
#define qovcr_init qovcr_init_generic
#define QOV_ZRP(name) \
  int name(void) {    \
    return 0;         \
  }
#define QOV_VELT(name) \
  int name(void) {     \
    return 0;          \
  }
#include "qovcrypto_names.def"
#undef qovcr_init

static int g_initCalls;
int fake_init_calls(void) {
  return g_initCalls;
}

int qovcr_init(void) {
  ++g_initCalls;
#ifdef FAKE_INIT_FAILS
  return 1;
#else
  return 0;
#endif
}

static CryptoLibVersion g_version;
int qovcr_get_version(const CryptoLibVersion** out) {
  memset(&g_version, 0, sizeof g_version);
  g_version.major = 8;
  g_version.minor = 5;
  g_version.patch = 1;
  g_version.level = 40;
  g_version.versionText = "fake";
  g_version.fullVersionText = "8.5.1 fake";
  g_version.length = sizeof g_version;
#ifdef FAKE_SHORT_VERSION
  g_version.length = 55;
#endif
#ifdef FAKE_LOW_LEVEL
  g_version.level = 34;
#endif
  *out = &g_version;
  return 0;
}
