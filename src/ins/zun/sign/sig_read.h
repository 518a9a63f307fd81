// The read side of archive signatures as the list and extract commands call
// it: the signature check before the first entry, the digest results after
// the last, and the signer report.
#ifndef QOVZUN_SIG_READ_H
#define QOVZUN_SIG_READ_H

#include <cstdint>

class ArchiveFile;
class CDirEntry;

// side 0: commands that read (list, extract, verify); side 1: commands that
// write; the run's context is the archive's. Throws CInvalManifestExcept,
// CInvalSignatureExcept or CExcept (59).
void VerifyArchiveSignature(int side, ArchiveFile& archive);
// With an entry: checks its digest and counts it in invalid when it does not
// match. Without: throws when invalid is not 0.
void CheckManifestResults(ArchiveFile& archive, CDirEntry* entry, uint32_t& invalid);
// The signer report (with -v).
void PrintSignatureInfo(ArchiveFile& archive);

#endif
