// The usage text of the archive tool, kept in this one place.
#include "log_man.h"

namespace {

// A raw string: every line break, quote and backslash is printed as it stands, and the text ends
// only at the closing parenthesis followed by USAGE and a quote. It has no line break before
// "usage:" and ends with an empty line. Nothing ties the text to the parser, so a changed option
// must be changed here and in ParseCommandLine. The letters in brackets after a command are those
// that may share its word: "-cvf MY.ZUX ." reads as create, verbose, archive MY.ZUX, and "." as
// the first file name.
const char kUsageText[] = R"USAGE(usage:

create a new archive:
QOVZUN -c[vir][f archive] [-P] [-C directory]
   [-A filename] [-T filename] [-X filename]
   [-p value] [-V] file1 file2 ...

list the contents of an archive:
QOVZUN -t[vs][f archive] [file1 file2....]

extract files from an archive:
QOVZUN -x[v][f archive] [-R directory] [-A filename]
   [-V] [file1 file2....]

verify an archive:
QOVZUN -d[v][f archive] [-V] [file1 file2....]

append files to an archive:
QOVZUN -a[v][f archive] file1 [file2....]

merge two archives:
QOVZUN -m[v]f "source target"

check availability of files to be processed:
QOVZUN -l [-A filename][-X filename] [file1 file2...]

sign archive:
QOVZUN -S[v]f MY.ZUX [-key keyname] [-H file hash]

verify the content of signed manifest:
QOVZUN -M[v][f manifest file] [-manifest file]

options:
-a            : append files to an archive
-A FILE       : get names to include from file FILE
-backup       : run in backup mode: include ACL data
                (supported by UNICODE QOVZun on Windows platforms only)
-c            : create a new archive
-C DIR        : change to directory DIR
-crl FILE     : use FILE as CRL for a revocation check
-d            : verify an archive
-e            : redirect output from stdout to file qovzun_output
-f FILE       : use archive file FILE (default DEFAULT.ZUX)
-flat         : don't preserve file path when extracting files
-g            : ignore case of of archive names while extracting,
                testing or listing archives
-h            : do not change permissions of existing directories
                during extraction
-H ALGORITHM  : use ALGORITHM for file hash calculation
                (default: SHA256)
-i            : ignore inaccessible files while creating an archive
-j            : forcibly extracts files (includes option -h) by first deleting
                then creating existing files with current user as owner
-key FILE     : use FILE for signature operations (default: QOV) 
-l            : check availability of files to be processed
-L FILE       : use security library FILE for signature operations
                (default: libqovcrypto.so beside the program)
-lower        : convert filenames to lowercase while extracting
-m            : merge two archives
-M            : verify external manifest file
-manifest FILE: external manifest FILE
-n            : print statistical information
-p octalvalue : set permissions of all files in archive to value
-P            : use absolute path-names (use carefully)
-pwd PASSWORD : Password of PSE (default: no password)  
-r            : do not resolve symbolic links/shortcuts while creating
                an archive
-R dir        : use dir instead of current directory
-S            : create a digital signature of an archive
-s            : do free space check
-t            : list the contents of an archive
-T FILE       : rename files to be included in FILE
-v            : verbosely list files processed
-V            : activate signature verification in existing
                commands -a, -c, -d, -t and -x.
-x            : extract files from an archive
-xnopvalid    : do not validate file paths during extraction, such as removing the
                drive letter/leading slashes in file paths and normalizing directory
                traversal commands like ../ to prevent directory traversal attack
                (use this option with caution at your own risk)
-xkeepsbit    : keep s-bit if set in archive during extraction (default: off)
                (use this option with caution at your own risk)
-X FILE       : get names to exclude from FILE
-y ALGORITHM  : signature hash algorithm (default: SHA256)

examples:
archive all files and directories of the current directory,
including point files:
QOVZUN -cvf MY.ZUX .

archive all files and directories of the current directory,
without point files:
QOVZUN -cvf MY.ZUX *
("*" matches any character string, "?" matches any single character)

archive a complete directory with its rights:
QOVZUN -cvf MY.ZUX dir

archive all files of a directory without the directory itself
(extraction creates a missing directory dir with rights 755):
QOVZUN -cvf MY.ZUX dir/*

archive only the files of a directory:
QOVZUN -cvf MY.ZUX -C dir .
or better:
(cd dir; QOVZUN -cvf ../MY.ZUX .)

merge two archives:
QOVZUN -mvf "source-archive.zux target-archive.zux"

append files to an archive:
QOVZUN -avf archive.zux file1 file2 file3

sign an existing archive:
QOVZUN -Svf MY.ZUX [-L library] [-key PSE] [-pwd PSE PIN] [-H algorithm]

verify the signature of an archive:
QOVZUN -dVf MY.ZUX [-L library] [-key PSE] [-pwd PSE PIN] [-crl CRL] 

verify the signature and the hashes of the files of an archive:
QOVZUN -tVvf MY.ZUX [-L library] [-key PSE] [-pwd PSE PIN] [-crl CRL] [file1 file2....]

verify a local signed manifest against the extracted files:
QOVZUN -M -manifest qov.manifest

extracting/verifying files:
an archive that is not a version 2 archive is taken as an archive of the
old format and handed to the old extraction routine, which knows only the
options of the old ZUN application.

using absolute pathnames:
files archived with absolute pathnames are extracted below the current
directory (or the -R directory): the first slash is cut off. Only with
-xnopvalid are they extracted exactly as they were stored.

specifying a list of archives for extracting/verifying/listing:
put the list in quotes and separate the archives by blanks or by commas;
use commas when a path contains blanks, e.g.
"ARCHIVE1.ZUX ARCHIVE2.ZUX"
"ARCHIVE WITH BLANK.ZUX, ARCHIVE.ZUX, ARCHIVE2.ZUX"

specifying a single archive path containing whitespace:
when creating an archive, do not append a comma unless it is part of the
path; when extracting, verifying or listing, a comma must be appended, e.g.
"ARCHIVE WITH BLANK.ZUX,"

archive names with wildcards must be quoted so that the shell does not
expand them, e.g. "K*.zux".

using A, T and X option:
entries are relative to the working directory unless they are absolute;
"/" is the path delimiter. In a T file "|" separates the old name from the
new name; blanks may separate them when neither name contains blanks, so
a rename file of the old ZUN application is valid too. There is no pattern
matching in these files. Empty lines and lines that begin with "#" are
ignored. A directory entry includes the whole directory
with its rights; dir/filename includes only that file, and extraction
creates dir.

using -C option:
relative names on the command line are relative to that directory.

using -S / -V option:
signatures are created and verified during -a, -c, -d, -t and -x through
a signed manifest stored at the end of the archive, which holds a signed
table of contents of all file entries.

)USAGE";

}  // namespace

// Gives the text back and prints nothing, so the caller chooses where it goes. It uses no member
// of the object, and the result is the same at each call. The examples in the text follow the
// parser's rules: merge takes both archives in one quoted word because f takes just the next word,
// and without the quotes the second archive would land in the file list. "-Svf" signs because no
// command letter comes before the S.
std::string CUsage::GetText() const {
  // Builds a new string at each call, so the caller may change or keep its result without touching
  // the constant. The length is found by the terminating zero, which means a zero byte inside the
  // text would cut it there; a backslash followed by 0 is harmless, as a raw string keeps it as
  // two characters. The allocation can throw std::bad_alloc, which RunReportingExceptions turns
  // into a message and an exit code when the call is made inside its step.
  return std::string(kUsageText);
}
