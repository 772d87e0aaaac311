/* A plain C client of the module for what the usual clients cannot call:
 * C_SignRecover and C_VerifyRecover (no pkcs11-tool option, no PyKCS11
 * wrapper) and C_CopyObject. It loads the module by its path, takes the
 * function table from C_GetFunctionList, logs in to the first token and
 * prints one line per check, "ok <check>" or "FAIL <check>: <why>"; the
 * exit status is 0 only when every check passed.
 *
 *   tarvopkcs11_sign_harness MODULE PIN (--id HEX | --generate BITS)
 *                            [--setup LIBRARY] [--out DIRECTORY]
 *
 * --id takes the token's key pair of that CKA_ID and allows it to sign and
 * recover; --generate makes a pair on the card. --setup loads a library
 * first and calls its "tarvo_harness_setup" (a card service scripted in
 * this process). --out receives, for each signed input n, recover_n.bin
 * (the input) and recover_n.sig (its signature), for openssl and for the
 * log checks of the caller. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

/* Every module call in the helpers goes through this table, so none of them may run before main
   has filled it from C_GetFunctionList. The helpers also share the session that main opens and
   logs in, and since a session holds one search or one signing operation of a kind at a time, each
   helper ends what it starts. */
static CK_FUNCTION_LIST_PTR f;
/* Counts failed checks over the whole run. Only check raises it, and main turns it into the last
   output line and the exit status. */
static int failures;

/* Records one result and lets the run go on, so one failure does not hide the later checks. The
   reason and rv are printed only on failure. */
static void check(int passed, const char *what, const char *why, CK_RV rv)
{
    if (passed)
        printf("ok %s\n", what);
    else {
        printf("FAIL %s: %s (rv 0x%lx)\n", what, why, (unsigned long)rv);
        ++failures;
    }
    /* Flushed per line so that results already reached are not lost in the stdio buffer if a later
       module call crashes the process. */
    fflush(stdout);
}

/* The failure line then shows both codes: the expected one inside the reason text, the actual one
   as the rv that check appends. */
static void expectRv(CK_RV rv, CK_RV expected, const char *what)
{
    char why[64];
    snprintf(why, sizeof why, "expected 0x%lx", (unsigned long)expected);
    check(rv == expected, what, why, rv);
}

/* The input of length n: readable text, different for every n, so that a
 * log search finds it as text or as hexadecimal. */
static void fillInput(CK_BYTE *data, CK_ULONG n)
{
    static const char pattern[] = "harness-sign-recover-input-";
    CK_ULONG i;
    /* The pattern has 27 characters and n shifts the starting point. For n = 20 the text starts at
       index 20 and reads "-input-harness-sign-"; for n = 51 it starts at 51 % 27 = 24. Two lengths
       that differ by a multiple of 27 would start alike. */
    for (i = 0; i < n; ++i)
        data[i] = (CK_BYTE)pattern[(i + n) % (sizeof pattern - 1)];
}

/* The name argument becomes the file extension: "bin" with n = 20 gives recover_20.bin. The
   directory must exist already, since fopen does not create it; a failed open returns 0. An older
   file of the same name is overwritten. */
static int writeFile(const char *directory, const char *name, CK_ULONG n, const CK_BYTE *bytes, CK_ULONG length)
{
    char path[4096];
    FILE *out;
    size_t written;
    snprintf(path, sizeof path, "%s/%s_%lu.%s", directory, "recover", (unsigned long)n, name);
    out = fopen(path, "wb");
    if (out == NULL)
        return 0;
    written = fwrite(bytes, 1, length, out);
    /* fclose comes first in the condition so that the file is closed even after a short write. Its
       result counts because buffered bytes may reach the disk, and fail, only here. */
    return fclose(out) == 0 && written == length;
}

/* Finds by class and CKA_ID together, because both halves of a pair carry the same ID. At most one
   handle is requested, so with several matches the first one returned is used, and no match
   becomes CKR_KEY_HANDLE_INVALID. */
static CK_RV findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, CK_BYTE *id, CK_ULONG idLength,
                     CK_OBJECT_HANDLE *key)
{
    CK_ATTRIBUTE search[2];
    CK_ULONG found = 0;
    CK_RV rv;
    search[0].type = CKA_CLASS;
    search[0].pValue = &keyClass;
    search[0].ulValueLen = sizeof keyClass;
    search[1].type = CKA_ID;
    search[1].pValue = id;
    search[1].ulValueLen = idLength;
    rv = f->C_FindObjectsInit(session, search, 2);
    if (rv != CKR_OK)
        return rv;
    rv = f->C_FindObjects(session, key, 1, &found);
    /* Ends the search whether or not C_FindObjects succeeded. A search left open would make the
       next C_FindObjectsInit in this session fail, and main looks for the public key right after
       the private one. */
    f->C_FindObjectsFinal(session);
    if (rv == CKR_OK && found != 1)
        rv = CKR_KEY_HANDLE_INVALID;
    return rv;
}

/* Sets both usage flags to true in one call. main passes the signing pair of flags for the private
   key and the verifying pair for the public key. */
static CK_RV allow(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE first, CK_ATTRIBUTE_TYPE second)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE usage[2];
    usage[0].type = first;
    usage[0].pValue = &yes;
    usage[0].ulValueLen = sizeof yes;
    usage[1].type = second;
    usage[1].pValue = &yes;
    usage[1].ulValueLen = sizeof yes;
    return f->C_SetAttributeValue(session, key, usage, 2);
}

static CK_RV generatePair(CK_SESSION_HANDLE session, CK_ULONG bits, CK_OBJECT_HANDLE *publicKey,
                          CK_OBJECT_HANDLE *privateKey)
{
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_BBOOL yes = CK_TRUE;
    /* The public exponent as a big-endian number: 01 00 01 is 65537. */
    CK_BYTE exponent[] = {1, 0, 1};
    /* The same ID goes into both templates, which is what ties the two halves together as a pair. */
    CK_BYTE id[] = {0x48, 0x52};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_VERIFY_RECOVER, &yes, sizeof yes},
                                     {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, sizeof yes},
                                      {CKA_SIGN_RECOVER, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_ID, id, sizeof id}};
    return f->C_GenerateKeyPair(session, &mechanism, publicTemplate, sizeof publicTemplate / sizeof publicTemplate[0],
                                privateTemplate, sizeof privateTemplate / sizeof privateTemplate[0], publicKey,
                                privateKey);
}

static CK_ULONG modulusLength(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey)
{
    /* With a NULL pValue the call reports only the length in ulValueLen, so no buffer is needed. A
       2048-bit key gives 256. Failure gives 0, which main's lower limit on k rejects. */
    CK_ATTRIBUTE modulus = {CKA_MODULUS, NULL, 0};
    if (f->C_GetAttributeValue(session, publicKey, &modulus, 1) != CKR_OK ||
        modulus.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return 0;
    return modulus.ulValueLen;
}

/* C_SignRecover of an n-byte input with its length conventions, C_Sign of
 * the same input with CKM_RSA_PKCS (the same bytes), and C_VerifyRecover
 * with the public key (the input back). */
static void signRecover(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey, CK_ULONG k,
                        CK_ULONG n, const char *out)
{
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
    CK_BYTE *data = malloc(n + 1);
    CK_BYTE *recovered = malloc(k + 1);
    CK_BYTE *signature = malloc(k + 1);
    CK_BYTE *signed2 = malloc(k + 1);
    CK_ULONG length = 0, length2 = 0, recoveredLength = 0;
    char what[96];
    CK_RV rv;

    fillInput(data, n);
    snprintf(what, sizeof what, "recover %lu: init", (unsigned long)n);
    expectRv(f->C_SignRecoverInit(session, &mechanism, privateKey), CKR_OK, what);

    /* A NULL output buffer asks only for the length and must leave the operation active, because
       the next two calls continue it without another init. */
    rv = f->C_SignRecover(session, data, n, NULL, &length);
    snprintf(what, sizeof what, "recover %lu: length query gives the modulus length", (unsigned long)n);
    check(rv == CKR_OK && length == k, what, "wrong length", rv);
    /* One byte less than needed, for example 255 for a 2048-bit key. The module must refuse, write
       the needed length back into length and still keep the operation for the call that follows. */
    length = k - 1;
    rv = f->C_SignRecover(session, data, n, signature, &length);
    snprintf(what, sizeof what, "recover %lu: short buffer keeps the operation", (unsigned long)n);
    check(rv == CKR_BUFFER_TOO_SMALL && length == k, what, "expected CKR_BUFFER_TOO_SMALL and the length", rv);
    length = k;
    rv = f->C_SignRecover(session, data, n, signature, &length);
    snprintf(what, sizeof what, "recover %lu: signed", (unsigned long)n);
    check(rv == CKR_OK && length == k, what, "no signature of the modulus length", rv);
    snprintf(what, sizeof what, "recover %lu: operation ended", (unsigned long)n);
    /* The buffer is given its full size so that the refusal can only come from the ended
       operation, not from a short buffer. */
    length2 = k;
    expectRv(f->C_SignRecover(session, data, n, signed2, &length2), CKR_OPERATION_NOT_INITIALIZED, what);

    length2 = k;
    /* Signing needs its own init, as the recover operation is over. The comparison works because
       PKCS #1 v1.5 signature padding holds no random bytes, so equal input and key give equal
       signatures. */
    rv = f->C_SignInit(session, &mechanism, privateKey);
    if (rv == CKR_OK)
        rv = f->C_Sign(session, data, n, signed2, &length2);
    snprintf(what, sizeof what, "recover %lu: equal to C_Sign", (unsigned long)n);
    check(rv == CKR_OK && length2 == length && memcmp(signature, signed2, length) == 0, what, "different bytes", rv);

    recoveredLength = 0;
    rv = f->C_VerifyRecoverInit(session, &mechanism, publicKey);
    if (rv == CKR_OK)
        rv = f->C_VerifyRecover(session, signature, length, NULL, &recoveredLength);
    /* The reported length is checked against k before the module writes into recovered, which
       holds k + 1 bytes. If it is larger, the second call is skipped and the check below fails on
       the length, since n is at most k - 11. */
    if (rv == CKR_OK && recoveredLength <= k)
        rv = f->C_VerifyRecover(session, signature, length, recovered, &recoveredLength);
    snprintf(what, sizeof what, "recover %lu: C_VerifyRecover gives the input", (unsigned long)n);
    check(rv == CKR_OK && recoveredLength == n && memcmp(recovered, data, n) == 0, what, "other data", rv);

    if (out != NULL) {
        snprintf(what, sizeof what, "recover %lu: written", (unsigned long)n);
        check(writeFile(out, "bin", n, data, n) && writeFile(out, "sig", n, signature, length), what, "cannot write",
              CKR_OK);
    }
    free(data);
    free(recovered);
    free(signature);
    free(signed2);
}

/* Input longer than the modulus: refused before the card is asked, and the
 * refusal ends the operation. Input that only the padding leaves no room
 * for goes to the card, whose answer is printed as a note. */
static void tooLong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey, CK_ULONG k)
{
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
    CK_BYTE *data = calloc(k + 1, 1);
    CK_BYTE *signature = malloc(k);
    CK_ULONG length = k;
    CK_RV rv;
    expectRv(f->C_SignRecoverInit(session, &mechanism, privateKey), CKR_OK, "too long: init");
    /* k + 1 bytes, one more than the modulus. The signature buffer has the full k bytes, so the
       input length is the only thing to refuse. */
    expectRv(f->C_SignRecover(session, data, k + 1, signature, &length), CKR_DATA_LEN_RANGE, "too long: refused");
    length = k;
    expectRv(f->C_SignRecover(session, data, 1, signature, &length), CKR_OPERATION_NOT_INITIALIZED,
             "too long: operation ended");
    length = k;
    rv = f->C_SignRecoverInit(session, &mechanism, privateKey);
    /* k - 10 is one byte more than the longest input that fits: 246 for a modulus of 256, where
       245 is the limit. The result is not passed to check, so neither answer changes the exit
       status. */
    if (rv == CKR_OK)
        rv = f->C_SignRecover(session, data, k - 10, signature, &length);
    printf("note %lu bytes for a modulus of %lu: rv 0x%lx\n", (unsigned long)(k - 10), (unsigned long)k,
           (unsigned long)rv);
    free(data);
    free(signature);
}

/* Reads CKA_LABEL into a C string. The attribute carries no terminator, so one byte of the buffer
   is held back for it: a 64-byte text takes a label of up to 63 bytes. On failure the text becomes
   empty, so callers can still print or compare it. */
static CK_RV label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, char *text, CK_ULONG size)
{
    CK_ATTRIBUTE entry;
    CK_RV rv;
    entry.type = CKA_LABEL;
    entry.pValue = text;
    entry.ulValueLen = size - 1;
    rv = f->C_GetAttributeValue(session, object, &entry, 1);
    text[rv == CKR_OK ? entry.ulValueLen : 0] = '\0';
    return rv;
}

/* C_CopyObject: a session data object copied under a new label; a
 * sensitive, unextractable secret key copied only as such. */
static void copyObjects(CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char original[] = "harness original", renamed[] = "harness copy", text[64];
    /* The zero byte in the middle shows up a copy that treats the value as a C string, which would
       stop after two bytes. */
    CK_BYTE value[] = {0x51, 0x56, 0x00, 0x7F};
    /* A session object, so it does not stay on the token. The label length leaves out the
       terminating zero, which is not part of a PKCS #11 string. */
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &no, sizeof no},
                           {CKA_LABEL, original, sizeof original - 1},
                           {CKA_VALUE, value, sizeof value}};
    CK_ATTRIBUTE newLabel[] = {{CKA_LABEL, renamed, sizeof renamed - 1}};
    CK_ULONG keyLength = 16;
    CK_MECHANISM generate = {CKM_AES_KEY_GEN, NULL, 0};
    CK_ATTRIBUTE secret[] = {{CKA_TOKEN, &no, sizeof no},
                             {CKA_VALUE_LEN, &keyLength, sizeof keyLength},
                             {CKA_SENSITIVE, &yes, sizeof yes},
                             {CKA_EXTRACTABLE, &no, sizeof no}};
    CK_OBJECT_HANDLE object = 0, copy = 0, key = 0, keyCopy = 0;
    CK_BYTE read[sizeof value];
    CK_ATTRIBUTE readValue = {CKA_VALUE, read, sizeof read};
    CK_BBOOL sensitive = CK_FALSE;
    CK_ATTRIBUTE readSensitive = {CKA_SENSITIVE, &sensitive, sizeof sensitive};
    /* The rules of a copy's template, each on the secret key. */
    static const struct {
        /* Each rule puts a single attribute into the copy's template. Protection may be confirmed
           or tightened but not loosened: CKA_SENSITIVE may not go to false nor CKA_EXTRACTABLE to
           true. */
        const char *what;
        CK_ATTRIBUTE_TYPE type;
        CK_BBOOL value;
        CK_RV expected;
    } rules[] = {
        {"copy: a sensitive key stays sensitive", CKA_SENSITIVE, CK_FALSE, CKR_ATTRIBUTE_READ_ONLY},
        {"copy: an unextractable key stays so", CKA_EXTRACTABLE, CK_TRUE, CKR_ATTRIBUTE_READ_ONLY},
        {"copy: sensitive again", CKA_SENSITIVE, CK_TRUE, CKR_OK},
        {"copy: unextractable again", CKA_EXTRACTABLE, CK_FALSE, CKR_OK},
        {"copy: may become unmodifiable", CKA_MODIFIABLE, CK_FALSE, CKR_OK},
    };
    size_t i;
    CK_RV rv;

    expectRv(f->C_CreateObject(session, data, sizeof data / sizeof data[0], &object), CKR_OK, "copy: data object");
    rv = f->C_CopyObject(session, object, newLabel, 1, &copy);
    check(rv == CKR_OK && copy != object, "copy: data object copied", "no new handle", rv);
    rv = label(session, copy, text, sizeof text);
    check(rv == CKR_OK && strcmp(text, renamed) == 0, "copy: new label", text, rv);
    rv = f->C_GetAttributeValue(session, copy, &readValue, 1);
    check(rv == CKR_OK && readValue.ulValueLen == sizeof value && memcmp(read, value, sizeof value) == 0,
          "copy: value copied", "other value", rv);
    /* Reads the first object again after the copy, to show that the new label went to the copy
       alone. */
    rv = label(session, object, text, sizeof text);
    check(rv == CKR_OK && strcmp(text, original) == 0, "copy: original unchanged", text, rv);

    expectRv(f->C_GenerateKey(session, &generate, secret, sizeof secret / sizeof secret[0], &key), CKR_OK,
             "copy: secret key");
    for (i = 0; i < sizeof rules / sizeof rules[0]; ++i) {
        CK_BBOOL flag = rules[i].value;
        CK_ATTRIBUTE entry;
        entry.type = rules[i].type;
        entry.pValue = &flag;
        entry.ulValueLen = sizeof flag;
        /* Cleared in each round, so that a handle left from an earlier accepted copy is not taken
           for one returned with a refusal. */
        keyCopy = 0;
        rv = f->C_CopyObject(session, key, &entry, 1, &keyCopy);
        expectRv(rv, rules[i].expected, rules[i].what);
        if (rv == CKR_OK) {
            /* Reset so that the true value read in an earlier round cannot pass for this one. An
               accepted rule thus prints two results under the same name: the return code, then the
               copy's sensitivity. */
            sensitive = CK_FALSE;
            rv = f->C_GetAttributeValue(session, keyCopy, &readSensitive, 1);
            check(rv == CKR_OK && sensitive == CK_TRUE, rules[i].what, "the copy is not sensitive", rv);
        } else {
            check(keyCopy == 0, rules[i].what, "a handle for a refused copy", rv);
        }
    }
}

/* On entry length is the capacity of bytes, on success the number of bytes written. "4852" gives
   0x48 0x52 and length 2. An odd number of digits, or more than fit, returns 0; main's 64 bytes
   take up to 128 digits. */
static int hexToBytes(const char *hex, CK_BYTE *bytes, CK_ULONG *length)
{
    size_t n = strlen(hex), i;
    if (n % 2 != 0 || n / 2 > *length)
        return 0;
    for (i = 0; i < n / 2; ++i) {
        unsigned int byte;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1)
            return 0;
        bytes[i] = (CK_BYTE)byte;
    }
    *length = (CK_ULONG)(n / 2);
    return 1;
}

int main(int argc, char **argv)
{
    const char *module, *pin, *id = NULL, *setup = NULL, *out = NULL;
    CK_ULONG bits = 0, k, slotCount = 0;
    CK_BYTE idBytes[64];
    CK_ULONG idLength = sizeof idBytes;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
    CK_C_GetFunctionList getFunctionList;
    void *library;
    int i;
    CK_RV rv;
    /* The input lengths signed: a byte, a SHA-1 digest, a SHA-256
     * DigestInfo, and the longest the padding leaves room for. */
    CK_ULONG lengths[4] = {1, 20, 51, 0};

    if (argc < 5) {
        fprintf(stderr, "usage: %s MODULE PIN (--id HEX | --generate BITS) [--setup LIBRARY] [--out DIRECTORY]\n",
                argv[0]);
        return 2;
    }
    module = argv[1];
    pin = argv[2];
    /* Options are read as name and value pairs. An unknown name is skipped with its value, and a
       last name without a value is ignored. */
    for (i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--id") == 0)
            id = argv[i + 1];
        else if (strcmp(argv[i], "--generate") == 0)
            bits = strtoul(argv[i + 1], NULL, 10);
        else if (strcmp(argv[i], "--setup") == 0)
            setup = argv[i + 1];
        else if (strcmp(argv[i], "--out") == 0)
            out = argv[i + 1];
    }
    /* Both comparisons are equal when neither or both options are given, so exactly one passes.
       "--generate 0" counts as not given. The ID is decoded here as well, so bad hexadecimal ends
       with the same message. */
    if ((id == NULL) == (bits == 0) || (id != NULL && !hexToBytes(id, idBytes, &idLength))) {
        fprintf(stderr, "give either --id HEX or --generate BITS\n");
        return 2;
    }

    if (setup != NULL) {
        /* Loaded before the module and with RTLD_GLOBAL, so that its symbols are available when
           the module's own references are resolved. The handle is not closed, which keeps the
           scripted card service in the process. */
        void *scripted = dlopen(setup, RTLD_NOW | RTLD_GLOBAL);
        int (*prepare)(void) = scripted ? (int (*)(void))dlsym(scripted, "tarvo_harness_setup") : NULL;
        if (prepare == NULL || prepare() != 0) {
            fprintf(stderr, "setup %s failed: %s\n", setup, scripted ? "tarvo_harness_setup" : dlerror());
            return 2;
        }
    }
    library = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", module, dlerror());
        return 2;
    }
    getFunctionList = (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList");
    if (getFunctionList == NULL || getFunctionList(&f) != CKR_OK || f == NULL) {
        fprintf(stderr, "no function table in %s\n", module);
        return 2;
    }

    /* The first slot with a token, as the usual clients take it. */
    rv = f->C_Initialize(NULL);
    /* From here each step runs only if the one before succeeded, so rv holds the first error when
       the login is checked. The slot list is asked for twice: first the count, then the entries. */
    if (rv == CKR_OK)
        rv = f->C_GetSlotList(CK_TRUE, NULL, &slotCount);
    if (rv == CKR_OK && slotCount == 0)
        rv = CKR_TOKEN_NOT_PRESENT;
    if (rv == CKR_OK) {
        CK_SLOT_ID *slots = calloc(slotCount, sizeof *slots);
        rv = f->C_GetSlotList(CK_TRUE, slots, &slotCount);
        /* There is at least one entry, because a count of zero was turned into
           CKR_TOKEN_NOT_PRESENT above. */
        slot = slots[0];
        free(slots);
    }
    if (rv == CKR_OK)
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session);
    if (rv == CKR_OK)
        rv = f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
    check(rv == CKR_OK, "logged in", "no session with a login", rv);
    /* Everything below needs the logged-in session, so the run stops here. Status 1 stands for a
       failed check, while 2 is used for bad arguments and libraries that do not load. */
    if (rv != CKR_OK)
        return 1;

    if (id != NULL) {
        rv = findKey(session, CKO_PRIVATE_KEY, idBytes, idLength, &privateKey);
        if (rv == CKR_OK)
            rv = findKey(session, CKO_PUBLIC_KEY, idBytes, idLength, &publicKey);
        if (rv == CKR_OK)
            rv = allow(session, privateKey, CKA_SIGN, CKA_SIGN_RECOVER);
        if (rv == CKR_OK)
            rv = allow(session, publicKey, CKA_VERIFY, CKA_VERIFY_RECOVER);
        check(rv == CKR_OK, "key pair found and allowed to sign", "", rv);
    } else {
        rv = generatePair(session, bits, &publicKey, &privateKey);
        check(rv == CKR_OK, "key pair generated", "", rv);
    }
    k = rv == CKR_OK ? modulusLength(session, publicKey) : 0;
    /* 64 bytes is a 512-bit modulus. It leaves 64 - 11 = 53 bytes for input, so the fixed length
       of 51 still fits; a smaller modulus would make that case fail for its size alone. */
    check(k >= 64, "modulus read", "no modulus", rv);
    if (k >= 64) {
        /* PKCS #1 v1.5 padding takes at least 11 bytes: three fixed ones and eight of filling. A
           256-byte modulus therefore leaves 245. */
        lengths[3] = k - 11;
        for (i = 0; i < 4; ++i)
            signRecover(session, privateKey, publicKey, k, lengths[i], out);
        tooLong(session, privateKey, k);
    }
    /* Runs even when the key pair could not be used, as it creates its own objects and needs only
       the session. */
    copyObjects(session);

    expectRv(f->C_Logout(session), CKR_OK, "logged out");
    expectRv(f->C_CloseSession(session), CKR_OK, "session closed");
    expectRv(f->C_Finalize(NULL), CKR_OK, "finalized");
    printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
