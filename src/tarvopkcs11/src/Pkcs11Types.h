#ifndef TARVOPKCS11_PKCS11TYPES_H
#define TARVOPKCS11_PKCS11TYPES_H

// The PKCS#11 types of the platform (p11-kit's header, which follows v2.40).
// The module speaks v2.20; names that v2.20 has and the platform header lacks
// are declared here with their v2.20 values.
#include <p11-kit/pkcs11.h>

#ifndef CKA_SUBPRIME_BITS
#define CKA_SUBPRIME_BITS (0x134UL)
#endif

#endif
