#ifndef HUBCLIENT_SERVICESTART_H
#define HUBCLIENT_SERVICESTART_H

namespace qv
{
namespace iso24727
{
namespace client
{

// Starts "cardhub" from the directory of this library and waits for the
// process it started (which detaches and ends at once). True when the
// process could be started; false when the library's directory cannot be
// found or the program cannot be started there.
bool startService();

// The same in two steps: begin() starts the program, end() (or the
// destructor) waits for the process, so that the caller can call a
// service that already runs meanwhile, however slowly the program starts.
class ServiceStart
{
public:
    ServiceStart() = default;
    ServiceStart(const ServiceStart &) = delete;
    ServiceStart &operator=(const ServiceStart &) = delete;
    ~ServiceStart() { end(); }

    bool begin();
    void end() noexcept;

private:
    long pid_ = 0;
};

} // namespace client
} // namespace iso24727
} // namespace qv

#endif
