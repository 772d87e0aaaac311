#ifndef PCSCPLUG_PCSCCONTEXT_H
#define PCSCPLUG_PCSCCONTEXT_H

#include <PCSC/winscard.h>

namespace ifd
{
namespace plugin
{
namespace pcsc
{

// SCardEstablishContext for every context of the plug-in. pcsc-lite's client
// repeats a status read, a transmission or a reconnect that another
// program's transaction refuses for as long as that lasts, unless told not
// to block when the process establishes its first context; the plug-in's
// channels repeat such calls themselves, within their callers' limits. The
// setting is in the environment for that first call only, so that programs
// the process starts later keep pcsc-lite's usual behaviour.
LONG establishContext(LPSCARDCONTEXT context);

} // namespace pcsc
} // namespace plugin
} // namespace ifd

#endif
