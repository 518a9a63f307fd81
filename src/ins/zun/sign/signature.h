// Archive signatures: the manifest entry of an archive, the signature checks
// the commands run around their walk (declared in sigread.h), and the
// manifest verification command.
#ifndef QOVZUN_SIGNATURE_H
#define QOVZUN_SIGNATURE_H

#include <cstdint>
#include <memory>

#include <string>
#include <utility>

#include "qovmanifest.h"
#include "sig_read.h"
#include "tool_command.h"
#include "tool_context.h"

class ArchiveFile;

// The text of the archive's first signed-manifest entry, or none when there is
// no such entry or it is empty. length and headerPosition may be null. The
// archive's position is the same afterwards; the walk leaves the header
// checked and sets the archive's has-manifest flag when it meets a manifest.
std::unique_ptr<char[]> LocateManifestEntry(ArchiveFile& archive, uint32_t* length, uint64_t* headerPosition);

// Verifies a manifest text into manifest (with the -crl file when given),
// with checkLocal comparing every listed file with the local file of that
// name. A loggable warning with a text and VKM_ESIGNATURE_EXTERNAL count as
// success (0). Throws CInvalManifestExcept when the -crl file cannot be read.
VkmRc CheckCrl(ManifestContext* manifest, const char* text, uint32_t length, const CToolContext& context,
               bool checkLocal);

// Verifies a manifest just signed as a reader will (key stores of the
// key-store directory, no key file of its own); throws CInvalSignatureExcept
// or CInvalManifestExcept when it does not verify.
void CheckNewSignature(const COptions& options, ManifestContext* signedManifest);

// Printed name of a manifest error category.
const char* ManifestCategoryName(int category);

// A zeroed manifest context that is freed (ManifestFree) with its owner.
struct ManifestContextDeleter {
  void operator()(ManifestContext* manifest) const;
};
using ManifestContextPtr = std::unique_ptr<ManifestContext, ManifestContextDeleter>;
ManifestContextPtr MakeManifestContext();

// -M: verifies the manifest file named with -f against the local files.
// Reports through the exit code (55) and a printed line; throws only when the
// -crl file cannot be read.
class CSignatureVerify : public CCommand {
 public:
  // archiveName: the -f value (the manifest file to verify).
  CSignatureVerify(const CToolContext& context, std::string archiveName)
      : context_(context), archiveName_(std::move(archiveName)) {}
  void Execute() override;

 private:
  CToolContext context_;
  std::string archiveName_;
};

#endif
