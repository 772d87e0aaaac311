// The loadable module: the entry functions (p11_*.cpp, linked in from the
// entry library) are its only exports, listed in exports.map.
#include "tarvopkcs11.h"
