/* The public interface of the PKCS#11 module libtarvopkcs11.so: the
 * standard's functions (declared by p11-kit's header) and the module's two
 * extensions, which follow the 68 standard entries in its function table. */
#ifndef TARVOPKCS11_PUBLIC_H
#define TARVOPKCS11_PUBLIC_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The seven key components of a secure-messaging private key, in the layout
 * of the platform's PKCS#11 structures (natural alignment). */
typedef struct CK_SM_PRIVATE_KEY_PARAMS {
    CK_BYTE_PTR pComponent1;
    CK_ULONG ulComponent1Len;
    CK_BYTE_PTR pComponent2;
    CK_ULONG ulComponent2Len;
    CK_BYTE_PTR pComponent3;
    CK_ULONG ulComponent3Len;
    CK_BYTE_PTR pComponent4;
    CK_ULONG ulComponent4Len;
    CK_BYTE_PTR pComponent5;
    CK_ULONG ulComponent5Len;
    CK_BYTE_PTR pComponent6;
    CK_ULONG ulComponent6Len;
    CK_BYTE_PTR pComponent7;
    CK_ULONG ulComponent7Len;
} CK_SM_PRIVATE_KEY_PARAMS;
typedef CK_SM_PRIVATE_KEY_PARAMS *CK_SM_PRIVATE_KEY_PARAMS_PTR;

CK_RV C_SetSMPrivateKey(CK_SLOT_ID slotID, CK_ULONG smPrivateKeyId, CK_SM_PRIVATE_KEY_PARAMS *pPrivateKeyParams);
CK_RV C_SetSMPublicKey(CK_SLOT_ID slotID, CK_ULONG smPublicKeyId, CK_BYTE_PTR pPublicKeyExponent,
                       CK_ULONG ulExponentLength, CK_BYTE_PTR pPublicKeyModulus, CK_ULONG ulModulusLength);
typedef CK_RV (*CK_C_SetSMPrivateKey)(CK_SLOT_ID, CK_ULONG, CK_SM_PRIVATE_KEY_PARAMS *);
typedef CK_RV (*CK_C_SetSMPublicKey)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG);

/* The module's table as C_GetFunctionList hands it out: the standard's
 * CK_FUNCTION_LIST (version 2.20, 68 entries), then entries 68 and 69. */
typedef struct CK_TARVO_FUNCTION_LIST {
    CK_FUNCTION_LIST standard;
    CK_C_SetSMPrivateKey C_SetSMPrivateKey;
    CK_C_SetSMPublicKey C_SetSMPublicKey;
} CK_TARVO_FUNCTION_LIST;

#ifdef __cplusplus
}
#endif

#endif
