// The loadable module. Its entry functions are added here as they are built;
// until then the library only carries the module's classes.
#include "P11Exception.h"
