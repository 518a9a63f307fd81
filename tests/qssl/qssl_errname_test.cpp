/*
 * Checks how return codes become names and texts, and the layout of the start parameters. Known
 * codes are looked up in a table, while unknown ones get a text built on demand in storage of the
 * calling thread. The walk over the whole code range ties the lookup to the table's row count.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "qovssl.h"
#include "qsslerr.h"

namespace {

struct NameCase {
  int rc;
  const char* name;
};

// An unknown negative code prints as 2^32 plus the code, so -34 gives 0xffffffde. Small values are
// padded to four digits, as 5 shows.
TEST(QsslErrorName, NamesOfKnownAndUnknownCodes) {
  const NameCase cases[] = {
      {0, "QOV_O_K"},
      {-1, "QSSLERR_LIB_NOT_FOUND"},
      {-10, "QSSLRC_CONN_CLOSED"},
      {-30, "QSSLERR_SERVER_CERT_MISMATCH"},
      {-71, "QSSLRC_EWOULDBLOCK"},
      {-75, "QSSLRC_NO_SSL_RESPONSE"},
      {-139, "QSSLERR_ALERT_CERT_REQUIRED"},
      {-309, "QSSLERR_KRNMETH_MISSING_CSUITE_STR"},
      {-500, "QSSLRC_NOT_CLIENT_HELLO"},
      // codes without a row print as unsigned 32-bit hexadecimal
      {-34, "QSSLERR-Unknown-0xffffffde"},
      {-303, "QSSLERR-Unknown-0xfffffed1"},
      {5, "QSSLERR-Unknown-0x0005"},
      {-501, "QSSLERR-Unknown-0xfffffe0b"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(std::string(QovSSLErrorName(c.rc)), c.name) << c.rc;
  }
}

TEST(QsslErrorName, TableHoldsEveryNamedCodeOnce) {
  // Every named code from -1 to -500 has exactly one row; the gaps have none.
  const int gaps[] = {-34, -35, -50, -51, -53, -111, -119, -140, -199, -206, -209, -216, -299, -303, -310, -399};
  for (int rc : gaps) {
    EXPECT_EQ(QovISSLGetErrorText(rc), nullptr) << rc;
  }
  std::set<std::string> names;
  int named = 0;
  for (int rc = 0; rc >= -500; --rc) {
    if (QovISSLGetErrorText(rc) == nullptr) continue;
    ++named;
    names.insert(QovISSLGetErrorName(rc));
  }
  // A second row for a code, or a row outside the walked range, would make the row count larger
  // than the number of codes found.
  EXPECT_EQ(named, QovISSLErrorTableRows());
  EXPECT_EQ(names.size(), static_cast<size_t>(named));
  EXPECT_EQ(named, 151);
  EXPECT_STREQ(QovISSLGetErrorText(-54), "QOVCRYPTO:SSL_CTX_new() failed");
  EXPECT_STREQ(QovISSLGetErrorText(-305), "");
}

TEST(QsslErrorName, UnknownTextIsPerThread) {
  // The pointer is kept while another thread builds its own text; a buffer shared by both would
  // now read ffffffce.
  const char* mine = QovSSLErrorName(-35);
  std::string other;
  std::thread t([&] { other = QovSSLErrorName(-50); });
  t.join();
  EXPECT_STREQ(mine, "QSSLERR-Unknown-0xffffffdd");
  EXPECT_EQ(other, "QSSLERR-Unknown-0xffffffce");
}

TEST(QsslInitParams, LayoutOfTheCallersRecord) {
  EXPECT_EQ(sizeof(qovssl_init_params), 120u);
  EXPECT_EQ(offsetof(qovssl_init_params, gost_plugin), 88u);
}

}  // namespace
