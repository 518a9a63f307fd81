// ntport.cpp: parent process id, time of day, unique temporary files, checked copy, millisecond sleep
// and the socket-side start-up helpers.
#include "ntport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Implements the POSIX-style helpers on Linux calls, reading the time of day through the
// precise-time slot of NtLazyImportTable. nt_mkstemp and nt_sleep_ms reach the system through two
// hook records that start at the Real functions and that tests can swap. A temporary name starts
// from a process-wide counter, to which each call adds a seed made from the process id and that
// same time of day. The start-up helpers at the end keep their results in globals or in a cached
// static, so repeated calls do no new work.
int nt_qos_done = 0;
void* nt_qos_tcp_proto = nullptr;
void* nt_qos_udp_proto = nullptr;
char nt_qos_app_name[128];
char nt_qos_policy_locator[128];

namespace {

// ---------------------------------------------------------------------------------------------------
// nt_mkstemp state and hooks.

uint64_t g_mkstempCounter = 0;

int RealOpenExclusive(const char* path, int flags, int mode) {
  return open(path, flags, static_cast<mode_t>(mode));
}

// The null zone argument skips the time-zone work. Microseconds are shifted up by 16 bits so that
// they mostly vary other bits than the process id does.
int64_t RealSeed() {
  NtTimeval tv;
  nt_gettimeofday(&tv, nullptr);
  int64_t pid = static_cast<int64_t>(getpid());
  return (pid ^ tv.tv_sec) ^ (static_cast<int64_t>(tv.tv_usec) << 16);
}

NtMkstempHooks g_mkstempHooks = {RealOpenExclusive, RealSeed};

// ---------------------------------------------------------------------------------------------------
// nt_sleep_ms hooks. The elapsed time is measured on the monotonic clock, so a change of the wall
// clock neither cuts a sleep short nor stretches it.

int RealSleep(NtDWORD milliseconds) {
  struct timespec rest;
  rest.tv_sec = static_cast<time_t>(milliseconds / 1000);
  rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // clock_nanosleep returns its error number instead of setting errno. The unslept rest is not
  // requested, because nt_sleep_ms works it out from its own start time.
  int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, nullptr);
  return rc == 0 ? 0 : NT_WAIT_IO_COMPLETION;
}

int64_t RealNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

NtSleepHooks g_sleepHooks = {RealSleep, RealNowMs};

// Bias of the zone at `t` from its offset east of UTC in seconds.
struct ZoneProbe {
  long gmtoff;
  int isdst;
};

// Gives the offset and daylight flag in force at one instant, not now; false leaves *probe
// untouched.
bool Probe(time_t t, ZoneProbe* probe) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  probe->gmtoff = tm.tm_gmtoff;
  probe->isdst = tm.tm_isdst;
  return true;
}

}  // namespace

int nt_getppid() {
  return static_cast<int>(getppid());
}

int nt_gettimeofday(NtTimeval* tv, NtTimezone* tz) {
  if (tv) {
    NtFILETIME ft;
    NtLazyImportTable.GetSystemTimePreciseAsFileTime(&ft);
    uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Both fields come from 100-nanosecond units since 1970: 12345678 units give 1 second and
    // 1234567 - 1000000 = 234567 microseconds, the last digit being dropped.
    int64_t units = static_cast<int64_t>(value - NT_FILETIME_UNIX_EPOCH);
    tv->tv_sec = units / 10000000;
    tv->tv_usec = static_cast<int32_t>(units / 10 - tv->tv_sec * 1000000);
  }
  if (tz) {
    // Standard and daylight offsets from the zone's rules of the current year: January and July, so
    // that zones of both hemispheres show their daylight time.
    tzset();
    time_t now = time(nullptr);
    struct tm year;
    localtime_r(&now, &year);
    struct tm jan = {};
    jan.tm_year = year.tm_year;
    jan.tm_mday = 15;
    jan.tm_hour = 12;
    struct tm jul = jan;
    jul.tm_mon = 6;
    time_t tJan = timegm(&jan);
    time_t tJul = timegm(&jul);
    ZoneProbe a{}, b{};
    bool haveA = Probe(tJan, &a);
    bool haveB = Probe(tJul, &b);
    long standard = 0;
    long daylight = 0;
    bool hasDaylight = false;
    if (haveA && haveB) {
      // The probe with the daylight flag supplies the daylight offset and the other one the
      // standard offset. With January at 3600 and July at 7200 seconds, Bias is -60 and
      // DaylightBias is -60; in a southern zone the roles swap. When neither or both carry the
      // flag, January's offset counts as standard and DaylightBias stays 0.
      if (a.isdst > 0 && b.isdst <= 0) {
        standard = b.gmtoff;
        daylight = a.gmtoff;
        hasDaylight = true;
      } else if (b.isdst > 0 && a.isdst <= 0) {
        standard = a.gmtoff;
        daylight = b.gmtoff;
        hasDaylight = true;
      } else {
        standard = a.gmtoff;
      }
    } else if (haveA) {
      standard = a.gmtoff;
    }
    tz->Bias = static_cast<int32_t>(-standard / 60);
    tz->DaylightBias = hasDaylight ? static_cast<int32_t>(-(daylight - standard) / 60) : 0;
  }
  return 0;
}

// Writes the counter into the six places as base-36 digits, lowest digit first, and tries the next
// number after a failed create. When it gives up on repeated errors, the last name tried stays in
// tmpl and errno is that of the last create.
int nt_mkstemp(char* tmpl) {
  if (tmpl == nullptr) return -1;
  size_t length = strlen(tmpl);
  if (length < 6 || strcmp(tmpl + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char* places = tmpl + length - 6;
  g_mkstempCounter += static_cast<uint64_t>(g_mkstempHooks.seed());
  int missingDir = 0;
  int denied = 0;
  int other = 0;
  for (int32_t attempt = 0; attempt < INT32_MAX; ++attempt) {
    uint64_t number = g_mkstempCounter;
    // Counter 37 gives the digits 1, 1, 0, 0, 0, 0 and so the name part "BBAAAA".
    for (int i = 0; i < 6; ++i) {
      places[i] = kAlphabet[number % 36];
      number /= 36;
    }
    // The descriptor is the caller's handle: the name is never opened again, so nobody can slip
    // another file in between.
    int fd = g_mkstempHooks.open(tmpl, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    int error = errno;
    if (error == EEXIST) {
      // A name that exists proves the directory can be reached, so the error counts start again.
      // Otherwise the fifth ENOENT, the tenth EACCES or the fifteenth other error ends the search.
      missingDir = denied = other = 0;
    } else if (error == ENOENT) {
      if (++missingDir >= 5) return -1;
    } else if (error == EACCES) {
      if (++denied >= 10) return -1;
    } else if (++other >= 15) {
      return -1;
    }
    errno = error;
    ++g_mkstempCounter;
  }
  // The template is emptied only here, when every attempt has been used up.
  tmpl[0] = '\0';
  errno = EEXIST;
  return -1;
}

void nt_mkstemp_set_hooks_for_tests(const NtMkstempHooks* hooks) {
  g_mkstempHooks.open = hooks && hooks->open ? hooks->open : RealOpenExclusive;
  g_mkstempHooks.seed = hooks && hooks->seed ? hooks->seed : RealSeed;
}

void nt_mkstemp_reset_counter_for_tests() {
  g_mkstempCounter = 0;
}

int memcpy_checked(void* destination, size_t destinationSize, const void* source, size_t count) {
  if (count <= destinationSize) {
    // A count of zero never reaches memcpy, so null pointers are allowed then.
    if (count) memcpy(destination, source, count);
    return 0;
  }
  // Nothing is copied in part: 9 bytes for an 8-byte destination leave 8 zeros.
  if (destinationSize) memset(destination, 0, destinationSize);
  return ERANGE;
}

int nt_sleep_ms(NtDWORD milliseconds) {
  if (milliseconds == NT_INFINITE) {
    // The longest finite sleep is repeated and its result ignored, so a wake-up cannot end the
    // wait.
    for (;;) g_sleepHooks.sleep(0xFFFFFFFEu);
  }
  int64_t start = g_sleepHooks.now_ms();
  int rc = g_sleepHooks.sleep(milliseconds);
  while (rc == NT_WAIT_IO_COMPLETION) {
    // Elapsed time is taken from the first start, so repeated wake-ups add no drift. A 1000 ms
    // sleep woken after 300 ms sleeps 700 more; woken at 1001 ms it returns NT_WAIT_TIMEOUT.
    int64_t elapsed = g_sleepHooks.now_ms() - start;
    if (elapsed < 0) elapsed = 0;
    if (static_cast<uint64_t>(elapsed) > milliseconds) return NT_WAIT_TIMEOUT;
    rc = g_sleepHooks.sleep(milliseconds - static_cast<NtDWORD>(elapsed));
  }
  return rc;
}

void nt_sleep_set_hooks_for_tests(const NtSleepHooks* hooks) {
  // Each member falls back on its own, so a test may replace just one of the two.
  g_sleepHooks.sleep = hooks && hooks->sleep ? hooks->sleep : RealSleep;
  g_sleepHooks.now_ms = hooks && hooks->now_ms ? hooks->now_ms : RealNowMs;
}

int nt_qos_init() {
  if (nt_qos_done) return 0;
  nt_qos_app_name[0] = '\0';
  nt_qos_policy_locator[0] = '\0';
  // Sockets need no start-up here, and there is no catalogue of providers announcing quality of
  // service: no protocol record is kept, so the service is not wanted and no template is built.
  nt_qos_tcp_proto = nullptr;
  nt_qos_udp_proto = nullptr;
  nt_qos_done = 1;
  return 0;
}

int ni_ipv4_only() {
  static int cached = -1;
  // Only the presence of the variable counts, so an empty value also gives 0. Changes after the
  // first call have no effect.
  if (cached < 0) cached = getenv("NI_USEIPv6") == nullptr ? 1 : 0;
  return cached;
}

int nt_is_local_address(const char* host) {
  if (host == nullptr) return 0;
  struct addrinfo hints;
  // Zeroed hints ask for every address family and socket type. An address may then appear several
  // times, which does no harm since one match is enough.
  memset(&hints, 0, sizeof hints);
  struct addrinfo* resolved = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &resolved) != 0) return 0;
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    freeaddrinfo(resolved);
    return 0;
  }
  int local = 0;
  for (struct addrinfo* r = resolved; r && !local; r = r->ai_next) {
    if (r->ai_addr == nullptr) continue;
    for (struct ifaddrs* i = interfaces; i && !local; i = i->ifa_next) {
      // An interface entry can lack an address. Families must agree before the casts below, since
      // the two address structures differ in layout.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != r->ai_addr->sa_family) continue;
      if (r->ai_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(r->ai_addr);
        const auto* b = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr);
        local = memcmp(&a->sin_addr, &b->sin_addr, 4) == 0;
      } else if (r->ai_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(r->ai_addr);
        const auto* b = reinterpret_cast<const struct sockaddr_in6*>(i->ifa_addr);
        local = memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
      }
    }
  }
  freeifaddrs(interfaces);
  freeaddrinfo(resolved);
  return local;
}
