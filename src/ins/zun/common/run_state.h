// What the layers below the front end carry from one entry of a run to the next.
//
// It belongs to the run: the front end makes it with the run's context and drops it with it, so
// nothing of one run reaches the next one in the same process, and no layer keeps it in a
// process-wide object of its own. Used on the command's thread only.
#ifndef QOVZUN_RUN_STATE_H
#define QOVZUN_RUN_STATE_H

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

struct ManifestContext;

// The -X names as a set, built once from the exclude list (a linear scan per entry would make a
// walk quadratic in the number of names), and the directory excluded last: everything below it
// is left out too.
struct CExclusionCache {
  std::unordered_set<std::string> names;
  const std::vector<std::string>* source = nullptr;
  size_t sourceSize = 0;
  std::string directory;
};

// The outcome of the signature check that counted as success (a missing revocation list, the
// validation key), set aside while the entries are checked so that a file that fails is reported
// with its own result; the signer report shows it again.
struct CVerifiedOutcome {
  const ManifestContext* manifest = nullptr;
  std::string text;
  int rc = 0;
  int zrp = 0;
};

struct CRunState {
  CExclusionCache exclusion;
  CVerifiedOutcome verified;
};

#endif
