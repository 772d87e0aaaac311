// The C interface of libhubclient.so over the fake: the client library's
// own export definitions, compiled with the fake's stub in place of the
// remote client stub, so that argument checks, result blocks and the
// function table are the real library's.

#include "ServiceStub.h"

// The real stub's header stays out; its name stands for the fake's stub.
#define HUBCLIENT_CLIENTSTUB_H
namespace qv
{
namespace iso24727
{
namespace client
{
using ClientStub = p11test::fakehub::ServiceStub;
} // namespace client
} // namespace iso24727
} // namespace qv

#include "Exports.cpp" // src/hubclient/src
