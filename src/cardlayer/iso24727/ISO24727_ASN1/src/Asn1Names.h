#ifndef QV_ASN1_NAMES_H
#define QV_ASN1_NAMES_H

// The pool, the allocator and the definite-length scan are shared as source
// by every asn1c module of the project; each library compiles them into its
// own namespace with its own allocator names, since each carries its own
// copy of asn1c's support code.
#ifndef QV_ASN1_NAMESPACE
#define QV_ASN1_NAMESPACE ISO24727_ASN1
#endif
#ifndef QV_ASN1_ALLOC_PREFIX
#define QV_ASN1_ALLOC_PREFIX iso24727_asn1_
#endif
#define QV_ASN1_CAT2(a, b) a##b
#define QV_ASN1_CAT(a, b) QV_ASN1_CAT2(a, b)
#define QV_ASN1_ALLOC(name) QV_ASN1_CAT(QV_ASN1_ALLOC_PREFIX, name)

#endif
