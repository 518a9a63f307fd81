// Stand-ins for the read side of archive signatures until the signature
// code is built: a command that asks for signature checks fails cleanly, as
// the manifest services do while the crypto library is not available.
#include "sigread.h"

#include "except.h"
#include "qovmanifest.h"

namespace {

[[noreturn]] void NotAvailable()
{
  throw CInvalManifestExcept("signature verification is not available in this build", VKM_ELIBRARY,
                             0);
}

}  // namespace

void VerifyArchiveSignature(int, ArchiveFile&, CAppContext*) { NotAvailable(); }

void CheckManifestResults(ArchiveFile&, CDirEntry* entry, uint32_t& invalid)
{
  if (entry == nullptr && invalid != 0)
    NotAvailable();
}

void PrintSignatureInfo(ArchiveFile&, CAppContext*) {}
