// qcstubs.cpp: functions of the library's interface that this stand-in does
// not provide (the SSL side and the certificate helpers are in qcssl.cpp).
// They exist so that every name resolves; each reports that the function is not available (ZRP and library functions),
// or fails in the way of its family (0 or a null result for the certificate helpers).
#include "qc_internal.h"

#define QC_ZRP_STUB(name)                                                                      \
  QC_EXPORT int name(void) {                                                                   \
    return qc::fail(ZRP_API_SECTK_FUNCTION_NOT_AVAIL, #name, "not supported by this library"); \
  }
#define QC_AUX_STUB(name)    \
  QC_EXPORT int name(void) { \
    return 0;                \
  }

QC_ZRP_STUB(ZrpVersion)
QC_ZRP_STUB(ZrpDecode)
QC_ZRP_STUB(ZrpEnvelope)
QC_ZRP_STUB(ZrpDevelope)
QC_ZRP_STUB(ZrpAddSign)
QC_ZRP_STUB(ZrpDigest)
QC_ZRP_STUB(ZrpOpenProfile)
QC_ZRP_STUB(ZrpCloseProfile)
QC_ZRP_STUB(ZrpCreateProfile)
QC_ZRP_STUB(ZrpRemoveProfile)
QC_ZRP_STUB(ZrpGetOwnCertificate)
QC_ZRP_STUB(ZrpGetCertificate)
QC_ZRP_STUB(ZrpPutCertificate)
QC_ZRP_STUB(ZrpRemoveCertificate)
QC_ZRP_STUB(ZrpGetCertificateList)
QC_ZRP_STUB(ZrpEnumCertificateList)
QC_ZRP_STUB(ZrpFreeCertificateList)
QC_ZRP_STUB(ZrpCerttoASN1)
QC_ZRP_STUB(ZrpGetCertificateRequest)
QC_ZRP_STUB(ZrpPutCertificateResponse)
QC_ZRP_STUB(qovvelt_parseobject)
QC_ZRP_STUB(qov_secin)
QC_ZRP_STUB(qov_save_memory_PSE)
QC_ZRP_STUB(ZrpSignEx)
QC_ZRP_STUB(ZrpVerifyEx)
QC_ZRP_STUB(ZrpEnvelopeEx)
QC_ZRP_STUB(ZrpDevelopeEx)
QC_ZRP_STUB(ZrpVerifyCRL)
QC_ZRP_STUB(ZrpParseCRL)
QC_ZRP_STUB(ZrpFreeCrlList)
QC_ZRP_STUB(ZrpGetCrlDpArrayFromCert)
QC_ZRP_STUB(ZrpFreeCrlDpArray)
QC_ZRP_STUB(ZrpOrvaneNameToLdapUTF8)
QC_ZRP_STUB(ZrpConvertLargeIntToHex)
QC_ZRP_STUB(ZrpSignProfile)
QC_ZRP_STUB(ZrpRcName)
QC_ZRP_STUB(ZrpRcDesc)
QC_ZRP_STUB(ZrpReadPse)
QC_ZRP_STUB(ZrpStorePse)
QC_ZRP_STUB(ZrpGetCertificateChain)
QC_ZRP_STUB(ZrpGetTrustStateOfRootCertificate)
QC_ZRP_STUB(ZrpSetTrustStateOfRootCertificate)
QC_ZRP_STUB(ZrpGetCertificateRequestExt)
QC_ZRP_STUB(ZrpCreateParameter)
QC_ZRP_STUB(ZrpFreeParameter)
QC_ZRP_STUB(ZrpAddParameter)
QC_ZRP_STUB(qov_seclogin)
QC_ZRP_STUB(qovvelt_decode_cert)
QC_ZRP_STUB(qovvelt_DName2CertEntryList)
QC_ZRP_STUB(qovvelt_OrvaneName2CertEntryList)
QC_ZRP_STUB(qovvelt_Name2CertEntryList)
QC_AUX_STUB(aux_sprint_Serialnumber)
QC_AUX_STUB(aux_free_Certificate)
QC_AUX_STUB(d_Certificate)
QC_AUX_STUB(sec_open)
QC_AUX_STUB(sec_close)
QC_AUX_STUB(sec_chpin)
QC_AUX_STUB(aux_Name2DName)
QC_AUX_STUB(aux_free_DName)
