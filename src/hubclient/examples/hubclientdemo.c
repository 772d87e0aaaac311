/* A plain C client of libhubclient.so: it starts (or joins) the card service,
 * lists the card-application paths and their capability records, connects
 * to one card application and goes through its DIDs, signs, deciphers, asks
 * for random bytes and data sets, shows that the calls the service does not
 * serve answer 19, and disconnects. Optionally it watches the notifications
 * of the slots for a while before it ends.
 *
 * Every step prints one line "<step>: <code> <code name>[, what came back]"
 * or "<step>: skipped, <reason>". The program fails (exit status 1) when
 * Initialize, CardApplicationPath, the connection or Terminate fail, or when
 * a not-served call answers anything but 19; the other answers are for the
 * reader to judge.
 *
 *   hubclientdemo [--app SUFFIX] [--pin TEXT] [--message FILE --signature FILE]
 *                 [--cipher FILE --plain FILE] [--watch SECONDS]
 *
 *   --app SUFFIX       the card application whose path ends in "\SUFFIX"
 *                      (default: the first card-application path)
 *   --pin TEXT         the PIN that DIDAuthenticate presents to the PIN DID
 *   --message FILE     the bytes Sign signs (default: a fixed text);
 *   --signature FILE   where the signature goes
 *   --cipher FILE      the cipher text Decipher deciphers (default: one
 *                      that Encipher made of a fixed text);
 *   --plain FILE       where the plain text goes
 *   --dsi NAME         the data-set item that DSIWrite and DSIRead use,
 *                      in the first data set that lists it
 *   --watch SECONDS    notifications of every slot for that long
 */
/* strdup */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hubclient/iso24727.h"

#define PIN_PROTOCOL "1.0.24727.3.0.0.7"
#define KEY_PROTOCOL "1.0.24727.3.0.0.2"
#define SHA256_WITH_RSA "1.2.840.113549.1.1.11"
#define TARGET_APPLICATION 3
#define MAX_FILE (64 * 1024)

static const char *const codeNames[] = {"API_OK",
                                        "API_ALREADY_INITIALIZED",
                                        "API_INCORRECT_PARAMETER",
                                        "API_NOT_INITIALIZED",
                                        "API_COMMUNICATION_FAILURE",
                                        "API_DID_ALREADY_AUTHENTICATED",
                                        "API_INAPPROPRIATE_PROTOCOL_FOR_ACTION",
                                        "API_INSUFFICIENT_RESOURCES",
                                        "API_INVALID_SIGNATURE",
                                        "API_NAME_EXISTS",
                                        "API_NAMED_ENTITY_NOT_FOUND",
                                        "API_NEXT_REQUEST",
                                        "API_NO_ACTIVE_SESSION",
                                        "API_PREREQUISITE_NOT_SATISFIED",
                                        "API_PROTOCOL_NOT_RECOGNIZED",
                                        "API_SECURITY_CONDITION_NOT_SATISFIED",
                                        "API_TOO_MANY_RESULTS",
                                        "API_WARNING_CONNECTION_DISCONNECTED",
                                        "API_WARNING_SESSION_ENDED",
                                        "API_NOT_IMPLEMENTED",
                                        "API_INTERNAL_ERROR",
                                        "API_MORE_EVENTS",
                                        "API_FATAL_ERROR",
                                        "API_INVALID_HANDLE",
                                        "API_INVALID_UAD",
                                        "API_WARNING_AUTHENTICATION_LOST"};

static const char *const eventNames[] = {
    "time-out",          "slot added",          "slot removed", "card added",          "card removed",
    "application added", "application removed", "interrupted",  "application cleared", "DID changed",
    "DSI changed"};

struct Options {
    const char *app;
    const char *pin;
    const char *message;
    const char *signature;
    const char *cipher;
    const char *plain;
    const char *dsi;
    int watch;
};

static int failed;

static const char *codeName(iso24727ReturnCode code)
{
    if ((int)code >= 0 && (size_t)code < sizeof codeNames / sizeof codeNames[0])
        return codeNames[code];
    return "unknown";
}

/* "<step>: <code> <name>" without the line's end, so details can follow. */
static void report(const char *step, iso24727ReturnCode code)
{
    printf("%s: %d %s", step, (int)code, codeName(code));
}

static void skipped(const char *step, const char *reason)
{
    printf("%s: skipped, %s\n", step, reason);
}

static size_t count(char **list)
{
    size_t n = 0;
    while (list && list[n])
        ++n;
    return n;
}

/* Path components below "\\": host, reader, slot number, card, ... */
static int depth(const char *path)
{
    int n = 0;
    const char *p;
    if (strncmp(path, "\\\\", 2) != 0)
        return 0;
    n = 1;
    for (p = path + 2; *p; ++p)
        if (*p == '\\')
            ++n;
    return n;
}

/* The first `components` components of `path` (as `depth` counts them),
 * in `out`. */
static void prefix(const char *path, int components, char *out, size_t size)
{
    size_t length = strlen(path);
    const char *p;
    int n = 1;
    for (p = path + 2; *p; ++p)
        if (*p == '\\' && ++n > components) {
            length = (size_t)(p - path);
            break;
        }
    if (length >= size)
        length = size - 1;
    memcpy(out, path, length);
    out[length] = '\0';
}

static int endsWith(const char *path, const char *suffix)
{
    size_t a = strlen(path), b = strlen(suffix);
    return b < a && path[a - b - 1] == '\\' && strcmp(path + a - b, suffix) == 0;
}

static int readFile(const char *name, struct tagOctetString *into)
{
    FILE *file = fopen(name, "rb");
    size_t n;
    if (!file)
        return 0;
    into->data = malloc(MAX_FILE);
    if (!into->data) {
        fclose(file);
        return 0;
    }
    n = fread(into->data, 1, MAX_FILE, file);
    fclose(file);
    into->length = (uint32_t)n;
    return 1;
}

static int writeFile(const char *name, const struct tagOctetString *from)
{
    FILE *file = fopen(name, "wb");
    int ok;
    if (!file)
        return 0;
    ok = fwrite(from->data, 1, from->length, file) == from->length;
    return fclose(file) == 0 && ok;
}

static void releaseDiscovery(struct tagDIDDiscoveryData *data, struct tagOctetString *attributes)
{
    iso24727Free(data->Protocol);
    iso24727Free(data->Markers);
    iso24727Free(data->Qualifier);
    iso24727Free(attributes->data);
    memset(data, 0, sizeof *data);
    memset(attributes, 0, sizeof *attributes);
}

static void capabilities(const char *what, char *path)
{
    struct PathCapabilities *record = NULL;
    iso24727ReturnCode code = PathObjectCapabilities(path, &record);
    char step[64];
    snprintf(step, sizeof step, "PathObjectCapabilities %s", what);
    report(step, code);
    if (code == API_OK && record)
        printf(", type %d, %d bytes", (int)record->type, (int)record->size);
    printf(" (%s)\n", path);
    iso24727Free(record);
}

/* The DIDs of the connection: the first PIN DID and the first key-pair DID,
 * found through DIDGet's protocol. */
static void dids(unsigned long handle, char **pinDid, char **keyDid)
{
    char **names = NULL;
    size_t i;
    iso24727ReturnCode code = DIDList(handle, "", &names);
    report("DIDList", code);
    if (code != API_OK) {
        printf("\n");
        return;
    }
    printf(", %u DID(s)\n", (unsigned)count(names));
    for (i = 0; names[i]; ++i) {
        struct tagDIDDiscoveryData data;
        struct tagOctetString attributes;
        char step[300];
        size_t markers = 0;
        memset(&data, 0, sizeof data);
        memset(&attributes, 0, sizeof attributes);
        snprintf(step, sizeof step, "DIDGet %s", names[i]);
        code = DIDGet(handle, (DIDScope)0, names[i], &data, &attributes);
        report(step, code);
        if (code == API_OK) {
            while (data.Markers && data.Markers[markers].Type != 0xFFFFFFFFu)
                ++markers;
            printf(", protocol %s, %u marker(s), %u attribute bytes", data.Protocol ? data.Protocol : "(none)",
                   (unsigned)markers, (unsigned)attributes.length);
            if (data.Protocol && strcmp(data.Protocol, PIN_PROTOCOL) == 0 && !*pinDid)
                *pinDid = strdup(names[i]);
            if (data.Protocol && strcmp(data.Protocol, KEY_PROTOCOL) == 0 && !*keyDid)
                *keyDid = strdup(names[i]);
        }
        printf("\n");
        releaseDiscovery(&data, &attributes);
    }
    iso24727Free(names);
}

static void authenticate(unsigned long handle, const char *pinDid, const char *pin)
{
    struct tagOctetString secret, response = {NULL, 0};
    iso24727ReturnCode code;
    char step[300];
    if (!pinDid) {
        skipped("DIDAuthenticate", "the card application lists no PIN DID");
        return;
    }
    if (!pin) {
        skipped("DIDAuthenticate", "no PIN given (--pin)");
        return;
    }
    secret.data = (unsigned char *)pin;
    secret.length = (uint32_t)strlen(pin);
    snprintf(step, sizeof step, "DIDAuthenticate %s", pinDid);
    code = DIDAuthenticate(handle, (DIDScope)0, (char *)pinDid, &secret, &response);
    report(step, code);
    printf("\n");
    iso24727Free(response.data);
}

static void sign(unsigned long handle, const char *keyDid, const struct Options *options)
{
    static const char text[] = "a text signed by hubclientdemo";
    struct tagOctetString message, signature = {NULL, 0};
    iso24727ReturnCode code;
    char step[300];
    int own = 0;
    if (!keyDid) {
        skipped("Sign", "the card application lists no key-pair DID");
        return;
    }
    if (options->message) {
        if (!readFile(options->message, &message)) {
            skipped("Sign", "the message file cannot be read");
            failed = 1;
            return;
        }
        own = 1;
    } else {
        message.data = (unsigned char *)text;
        message.length = (uint32_t)strlen(text);
    }
    snprintf(step, sizeof step, "Sign %s %s", keyDid, SHA256_WITH_RSA);
    code = Sign(handle, (DIDScope)0, (char *)keyDid, SHA256_WITH_RSA, &message, &signature);
    report(step, code);
    if (code == API_OK) {
        printf(", %u-byte signature", (unsigned)signature.length);
        if (options->signature) {
            if (writeFile(options->signature, &signature)) {
                printf(" written to %s", options->signature);
            } else {
                printf(", not written to %s", options->signature);
                failed = 1;
            }
        }
        if (!options->message) {
            iso24727ReturnCode check =
                VerifySignature(handle, (DIDScope)0, (char *)keyDid, SHA256_WITH_RSA, &signature, &message);
            printf("\n");
            report("VerifySignature", check);
        }
    }
    printf("\n");
    iso24727Free(signature.data);
    if (own)
        free(message.data);
}

static void decipher(unsigned long handle, const char *keyDid, const struct Options *options)
{
    static const char text[] = "a secret for hubclientdemo";
    struct tagOctetString cipher = {NULL, 0}, plain = {NULL, 0};
    iso24727ReturnCode code;
    char step[300];
    int own = 0;
    if (!keyDid) {
        skipped("Decipher", "the card application lists no key-pair DID");
        return;
    }
    if (options->cipher) {
        if (!readFile(options->cipher, &cipher)) {
            skipped("Decipher", "the cipher-text file cannot be read");
            failed = 1;
            return;
        }
        own = 1;
    } else {
        struct tagOctetString source;
        source.data = (unsigned char *)text;
        source.length = (uint32_t)strlen(text);
        snprintf(step, sizeof step, "Encipher %s", keyDid);
        code = Encipher(handle, (DIDScope)0, (char *)keyDid, &source, &cipher);
        report(step, code);
        if (code == API_OK)
            printf(", %u-byte cipher text", (unsigned)cipher.length);
        printf("\n");
        if (code != API_OK) {
            skipped("Decipher", "no cipher text");
            iso24727Free(cipher.data);
            return;
        }
    }
    snprintf(step, sizeof step, "Decipher %s", keyDid);
    code = Decipher(handle, (DIDScope)0, (char *)keyDid, &cipher, &plain);
    report(step, code);
    if (code == API_OK) {
        printf(", %u-byte plain text", (unsigned)plain.length);
        if (options->plain) {
            if (writeFile(options->plain, &plain)) {
                printf(" written to %s", options->plain);
            } else {
                printf(", not written to %s", options->plain);
                failed = 1;
            }
        } else {
            const int same = plain.length == strlen(text) && memcmp(plain.data, text, plain.length) == 0;
            printf(same ? ", the text Encipher got" : ", NOT the text Encipher got");
            if (!same)
                failed = 1;
        }
    }
    printf("\n");
    /* The plain text is a secret of the card's owner. */
    if (plain.data)
        memset(plain.data, 0, plain.length);
    iso24727Free(plain.data);
    if (own)
        free(cipher.data);
    else
        iso24727Free(cipher.data);
}

static void random16(unsigned long handle)
{
    struct tagOctetString random = {NULL, 0};
    iso24727ReturnCode code = GetRandom(handle, 16, &random);
    report("GetRandom 16", code);
    if (code == API_OK)
        printf(", %u bytes", (unsigned)random.length);
    printf("\n");
    iso24727Free(random.data);
}

/* The calls the service does not serve answer 19. */
static void notServed(unsigned long handle, const char *keyDid)
{
    static unsigned char bytes[] = "hubclientdemo";
    struct tagOctetString data = {bytes, sizeof bytes - 1}, out = {NULL, 0};
    iso24727ReturnCode codes[4];
    const char *const steps[4] = {"Hash (not served)", "VerifyCertificate (not served)", "DataSetCreate (not served)",
                                  "DataSetDelete (not served)"};
    int i;
    char *did = (char *)(keyDid ? keyDid : "");
    codes[0] = Hash(handle, (DIDScope)0, did, &data, &out);
    iso24727Free(out.data);
    codes[1] = VerifyCertificate(handle, (DIDScope)0, "", 0, &data);
    codes[2] = DataSetCreate(handle, "hubclientdemo", NULL);
    codes[3] = DataSetDelete(handle, "hubclientdemo");
    for (i = 0; i < 4; ++i) {
        report(steps[i], codes[i]);
        printf("\n");
        if (codes[i] != API_NOT_IMPLEMENTED)
            failed = 1;
    }
}

/* The data sets, and DSIWrite then DSIRead of the named item in the first
 * data set that lists it. */
static void dataSets(unsigned long handle, const char *dsi)
{
    char **sets = NULL;
    size_t i;
    int found = 0;
    iso24727ReturnCode code = DataSetList(handle, &sets);
    report("DataSetList", code);
    if (code == API_OK)
        printf(", %u data set(s)", (unsigned)count(sets));
    printf("\n");
    if (code != API_OK) {
        skipped("DSIWrite and DSIRead", "no data sets");
        return;
    }
    if (!dsi) {
        skipped("DSIWrite and DSIRead", "no data-set item named (--dsi)");
        iso24727Free(sets);
        return;
    }
    for (i = 0; sets[i] && !found; ++i) {
        char **items = NULL;
        size_t j;
        if (DataSetSelect(handle, sets[i]) != API_OK || DSIList(handle, &items) != API_OK)
            continue;
        for (j = 0; items[j]; ++j)
            if (strcmp(items[j], dsi) == 0)
                found = 1;
        iso24727Free(items);
        if (found) {
            static unsigned char content[] = "written by hubclientdemo";
            struct tagOctetString in = {content, sizeof content - 1}, back = {NULL, 0};
            char step[300];
            snprintf(step, sizeof step, "DataSetSelect %s", sets[i]);
            report(step, API_OK);
            printf("\n");
            snprintf(step, sizeof step, "DSIWrite %s", dsi);
            code = DSIWrite(handle, (char *)dsi, &in);
            report(step, code);
            printf(", %u bytes\n", (unsigned)in.length);
            snprintf(step, sizeof step, "DSIRead %s", dsi);
            code = DSIRead(handle, (char *)dsi, &back);
            report(step, code);
            if (code == API_OK)
                printf(", %u bytes, %s", (unsigned)back.length,
                       back.length == in.length && memcmp(back.data, in.data, in.length) == 0
                           ? "the bytes written"
                           : "other bytes than written");
            printf("\n");
            iso24727Free(back.data);
        }
    }
    if (!found)
        skipped("DSIWrite and DSIRead", "no data set lists that item");
    iso24727Free(sets);
}

/* The notifications of every slot until `seconds` pass without one; the
 * first events describe what is there. */
static void watch(int seconds)
{
    unsigned long notify = 0;
    int quiet = 0;
    iso24727ReturnCode code = CardApplicationNotifyRegister("", &notify);
    report("CardApplicationNotifyRegister", code);
    printf("\n");
    if (code != API_OK)
        return;
    while (quiet < seconds) {
        char *path = NULL;
        NotifyEvent event = NOTIFY_TIME_OUT;
        code = CardApplicationNotify(notify, 1000, &path, &event);
        if ((code == API_OK || code == API_MORE_EVENTS) && event != NOTIFY_TIME_OUT) {
            report("CardApplicationNotify", code);
            printf(", %s %s\n", (int)event >= 0 && (int)event <= 10 ? eventNames[event] : "other event",
                   path ? path : "");
            quiet = 0;
        } else if (code != API_OK) {
            report("CardApplicationNotify", code);
            printf("\n");
            iso24727Free(path);
            break;
        } else {
            ++quiet;
        }
        iso24727Free(path);
    }
    code = CardApplicationNotifyUnregister(notify);
    report("CardApplicationNotifyUnregister", code);
    printf("\n");
}

static int parse(int argc, char **argv, struct Options *options)
{
    int i;
    memset(options, 0, sizeof *options);
    for (i = 1; i + 1 < argc; i += 2) {
        const char *name = argv[i], *value = argv[i + 1];
        if (strcmp(name, "--app") == 0)
            options->app = value;
        else if (strcmp(name, "--pin") == 0)
            options->pin = value;
        else if (strcmp(name, "--message") == 0)
            options->message = value;
        else if (strcmp(name, "--signature") == 0)
            options->signature = value;
        else if (strcmp(name, "--cipher") == 0)
            options->cipher = value;
        else if (strcmp(name, "--plain") == 0)
            options->plain = value;
        else if (strcmp(name, "--dsi") == 0)
            options->dsi = value;
        else if (strcmp(name, "--watch") == 0)
            options->watch = atoi(value);
        else
            return 0;
    }
    return i == argc;
}

int main(int argc, char **argv)
{
    struct Options options;
    char **paths = NULL;
    const char *chosen = NULL;
    char slot[1024], card[1024], app[1024];
    unsigned long handle = 0;
    char *pinDid = NULL, *keyDid = NULL;
    iso24727ReturnCode code;
    size_t i;

    if (!parse(argc, argv, &options)) {
        fprintf(stderr,
                "usage: %s [--app SUFFIX] [--pin TEXT] [--message FILE --signature FILE] "
                "[--cipher FILE --plain FILE] [--dsi NAME] [--watch SECONDS]\n",
                argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    code = Initialize();
    report("Initialize", code);
    printf("\n");
    if (code != API_OK)
        return 1;

    code = CardApplicationPath(NULL, &paths);
    report("CardApplicationPath", code);
    if (code == API_OK)
        printf(", %u path(s)", (unsigned)count(paths));
    printf("\n");
    if (code != API_OK) {
        Terminate();
        return 1;
    }
    for (i = 0; paths[i]; ++i) {
        printf("  %s\n", paths[i]);
        if (!chosen && depth(paths[i]) >= 5 && (!options.app || endsWith(paths[i], options.app)))
            chosen = paths[i];
    }

    if (!chosen) {
        skipped("CardApplicationConnect", "no card-application path");
        failed = 1;
    } else {
        char **algorithms = NULL;
        snprintf(app, sizeof app, "%s", chosen);
        prefix(app, 3, slot, sizeof slot);
        prefix(app, 4, card, sizeof card);
        capabilities("slot", slot);
        capabilities("card", card);
        capabilities("application", app);

        code = CardApplicationAlgorithms(app, &algorithms);
        report("CardApplicationAlgorithms", code);
        if (code == API_OK)
            printf(", %u algorithm(s)", (unsigned)count(algorithms));
        printf("\n");
        iso24727Free(algorithms);

        code = CardApplicationConnect(app, false, &handle);
        report("CardApplicationConnect", code);
        printf(" (%s)\n", app);
        if (code != API_OK) {
            failed = 1;
        } else {
            struct tagOctetString acl = {NULL, 0};
            struct tagOctetString *names = NULL;
            unsigned long second = 0;

            code = CardApplicationList(handle, &names);
            report("CardApplicationList", code);
            if (code == API_OK) {
                size_t n = 0;
                while (names && names[n].data)
                    ++n;
                printf(", %u name(s)", (unsigned)n);
            }
            printf("\n");
            iso24727Free(names);

            code = ACLList(handle, (TargetType)TARGET_APPLICATION, "", &acl);
            report("ACLList application", code);
            if (code == API_OK)
                printf(", %u bytes of access rules", (unsigned)acl.length);
            printf("\n");
            iso24727Free(acl.data);

            dids(handle, &pinDid, &keyDid);
            authenticate(handle, pinDid, options.pin);
            sign(handle, keyDid, &options);
            decipher(handle, keyDid, &options);
            random16(handle);
            notServed(handle, keyDid);
            dataSets(handle, options.dsi);

            /* A second, shared connection beside the first. */
            code = CardApplicationConnectEx(app, false, (PinCachePolicy)0, &second);
            report("CardApplicationConnectEx", code);
            printf("\n");
            if (code == API_OK) {
                code = CardApplicationDisconnect(second);
                report("CardApplicationDisconnect (ConnectEx)", code);
                printf("\n");
            }

            code = CardApplicationDisconnect(handle);
            report("CardApplicationDisconnect", code);
            printf("\n");
            if (code != API_OK)
                failed = 1;
        }
    }
    iso24727Free(paths);
    free(pinDid);
    free(keyDid);

    if (options.watch > 0)
        watch(options.watch);

    code = Terminate();
    report("Terminate", code);
    printf("\n");
    if (code != API_OK)
        failed = 1;
    return failed ? 1 : 0;
}
