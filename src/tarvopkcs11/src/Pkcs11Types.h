#ifndef TARVOPKCS11_PKCS11TYPES_H
#define TARVOPKCS11_PKCS11TYPES_H

// The PKCS#11 types of the platform (p11-kit's header, which follows v2.40).
// The module speaks v2.20; names that v2.20 has and the platform header lacks
// are declared here with their v2.20 values.
#include <p11-kit/pkcs11.h>

#ifndef CKA_SUBPRIME_BITS
#define CKA_SUBPRIME_BITS (0x134UL)
#endif

// The RC2 parameters, which the platform header does not declare, in the
// standard's layout: the effective-bits count is a CK_ULONG.
typedef CK_ULONG CK_RC2_PARAMS;
typedef CK_RC2_PARAMS *CK_RC2_PARAMS_PTR;
typedef struct CK_RC2_CBC_PARAMS {
    CK_ULONG ulEffectiveBits;
    CK_BYTE iv[8];
} CK_RC2_CBC_PARAMS;
typedef CK_RC2_CBC_PARAMS *CK_RC2_CBC_PARAMS_PTR;

#endif
