#ifndef CAPFILE_DIRECTORS_H
#define CAPFILE_DIRECTORS_H

#include <string>

#include "capfile/CommandApduBuilder.h"
#include "capfile/Disposable.h"
#include "capfile/LoadDataBuilder.h"

namespace card::util::capfile
{

// Drives a load-data builder over an item map, or over a parser whose
// archive it unpacks first.
class LoadDataDirector
{
public:
    LoadDataDirector() = default;
    virtual ~LoadDataDirector() = default;

    void ProcessConstruction(IDisposableBase *provider, ILoadDataBuilder *builder);
    // The description of the last failure of ProcessConstruction.
    const std::string &GetLastErrorText() const { return lastError_; }

private:
    std::string lastError_;
};

// Drives a command builder over a load-data builder, an item map or a parser.
class CommandApduDirector
{
public:
    CommandApduDirector() = default;
    virtual ~CommandApduDirector() = default;

    void ProcessConstruction(IDisposableBase *provider, ICommandApduBuilder *builder);
    const std::string &GetLastErrorText() const { return lastError_; }

private:
    std::string lastError_;
};

} // namespace card::util::capfile

#endif
