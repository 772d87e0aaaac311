/* A client of the C interface for the Halcyte rig test: connects to the card
 * application whose path ends in SUFFIX, lists its DIDs, presents the user
 * PIN (DID "05"), signs the message with the first key-pair DID, changes the
 * user PIN with DIDUpdate (current and new value) and presents the new one.
 * One "<step>: <code>" line per call; exit status 0 when every call
 * answered 0.
 *
 *   halcyte_hub_client SUFFIX PIN NEWPIN MESSAGE SIGNATURE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hubclient/iso24727.h"

#define KEY_PROTOCOL "1.0.24727.3.0.0.2"
#define SHA256_WITH_RSA "1.2.840.113549.1.1.11"
#define USER_PIN_DID "05"

static int failed;

static void report(const char *step, iso24727ReturnCode code)
{
    printf("%s: %d\n", step, (int)code);
    if (code != API_OK)
        failed = 1;
}

static int endsWith(const char *text, const char *suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

static int readFile(const char *name, struct tagOctetString *into)
{
    FILE *f = fopen(name, "rb");
    static unsigned char buffer[64 * 1024];
    size_t n;
    if (!f)
        return 0;
    n = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    into->data = buffer;
    into->length = (uint32_t)n;
    return 1;
}

static int writeFile(const char *name, const struct tagOctetString *from)
{
    FILE *f = fopen(name, "wb");
    int ok;
    if (!f)
        return 0;
    ok = fwrite(from->data, 1, from->length, f) == from->length;
    return fclose(f) == 0 && ok;
}

static void present(unsigned long handle, const char *pin)
{
    struct tagOctetString secret, response = {NULL, 0};
    secret.data = (unsigned char *)pin;
    secret.length = (uint32_t)strlen(pin);
    report("DIDAuthenticate " USER_PIN_DID, DIDAuthenticate(handle, (DIDScope)0, USER_PIN_DID, &secret, &response));
    iso24727Free(response.data);
}

/* The first DID of the key-pair protocol, or NULL. */
static char *keyDid(unsigned long handle)
{
    char **names = NULL;
    char *found = NULL;
    size_t i;
    iso24727ReturnCode code = DIDList(handle, "", &names);
    report("DIDList", code);
    if (code != API_OK)
        return NULL;
    for (i = 0; names[i]; ++i) {
        struct tagDIDDiscoveryData data;
        struct tagOctetString attributes = {NULL, 0};
        memset(&data, 0, sizeof data);
        if (DIDGet(handle, (DIDScope)0, names[i], &data, &attributes) == API_OK) {
            printf("  %s %s\n", names[i], data.Protocol ? data.Protocol : "(none)");
            if (!found && data.Protocol && strcmp(data.Protocol, KEY_PROTOCOL) == 0)
                found = strdup(names[i]);
        }
        iso24727Free(data.Protocol);
        iso24727Free(data.Markers);
        iso24727Free(data.Qualifier);
        iso24727Free(attributes.data);
    }
    iso24727Free(names);
    return found;
}

int main(int argc, char **argv)
{
    char **paths = NULL;
    char *key;
    const char *chosen = NULL;
    unsigned long handle = 0;
    iso24727ReturnCode code;
    size_t i;
    struct tagOctetString message, signature = {NULL, 0};
    struct tagMarker markers[3];

    if (argc != 6) {
        fprintf(stderr, "usage: %s SUFFIX PIN NEWPIN MESSAGE SIGNATURE\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    code = Initialize();
    report("Initialize", code);
    if (code != API_OK)
        return 1;
    code = CardApplicationPath(NULL, &paths);
    report("CardApplicationPath", code);
    for (i = 0; code == API_OK && paths[i]; ++i)
        if (!chosen && endsWith(paths[i], argv[1]))
            chosen = paths[i];
    if (!chosen) {
        printf("CardApplicationConnect: no path\n");
        Terminate();
        return 1;
    }
    code = CardApplicationConnect((char *)chosen, false, &handle);
    report("CardApplicationConnect", code);
    iso24727Free(paths);
    if (code != API_OK) {
        Terminate();
        return 1;
    }

    key = keyDid(handle);
    present(handle, argv[2]);
    if (key && readFile(argv[4], &message)) {
        code = Sign(handle, (DIDScope)0, key, SHA256_WITH_RSA, &message, &signature);
        report("Sign", code);
        if (code == API_OK && !writeFile(argv[5], &signature))
            failed = 1;
        iso24727Free(signature.data);
    } else {
        printf("Sign: no key-pair DID or message\n");
        failed = 1;
    }
    free(key);

    markers[0].Type = 0;
    markers[0].Value.data = (unsigned char *)argv[2];
    markers[0].Value.length = (uint32_t)strlen(argv[2]);
    markers[1].Type = 0;
    markers[1].Value.data = (unsigned char *)argv[3];
    markers[1].Value.length = (uint32_t)strlen(argv[3]);
    markers[2].Type = 0xFFFFFFFFu;
    markers[2].Value.data = NULL;
    markers[2].Value.length = 0;
    report("DIDUpdate " USER_PIN_DID, DIDUpdate(handle, USER_PIN_DID, markers, NULL));
    present(handle, argv[3]);

    report("CardApplicationDisconnect", CardApplicationDisconnect(handle));
    report("Terminate", Terminate());
    return failed;
}
