/*
 * Runs builders through their fixed sequence of calls and finds a suitable data source for them. A
 * director accepts several kinds of provider, asks for the most finished form first and makes the
 * missing stages itself: a parser is unpacked into an item map, the map feeds a load-data builder,
 * and that feeds the APDU builder. The text of a failure is kept in lastError_ and the exception
 * still reaches the caller.
 */
#include "capfile/Directors.h"

#include <exception>

#include "capfile/ICapFileParser.h"
#include "qv/Exception.h"

namespace card::util::capfile
{

namespace
{

const char *const unstableText =
    "Director failed to process the building. An unresolved exception has been raised. The system my become unstable!";

// The provider comes first because preparation reads from it. The loop body is empty since
// BuildDataPart does the work and returns true at the end. Validation comes last and looks at the
// finished result.
template <class Builder, class Provider> void drive(Builder *builder, Provider *provider)
{
    builder->ApplyDataProvider(provider);
    builder->PrepareNewBuild();
    while (!builder->BuildDataPart()) {
    }
    builder->CompleteBuild();
    builder->ValidateBuiltData();
}

// Keeps the description of whatever leaves a construction, then lets it go on.
template <class Body> void recorded(std::string &lastError, Body body)
{
    try {
        body();
    } catch (const std::exception &e) {
        // Written only on failure; a later success leaves the earlier text in place.
        lastError = e.what();
        throw;
    } catch (...) {
        lastError = unstableText;
        throw;
    }
}

// Unpacks the archive of an open parser into a new item map.
IUnzippedItemMap *unpack(ICapFileParser *parser)
{
    Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
    if (!map)
        QV_THROW(qv::Exception, "Director failed to process the construction. One or more arguments are inaccessible.");
    map->FillFromProvider(parser);
    IUnzippedItemMap *result = map.get();
    // The holder releases its reference on return, so a second one is added for the caller, who
    // has to put the result into a Held or release it.
    result->AddRef();
    return result;
}

} // namespace

void LoadDataDirector::ProcessConstruction(IDisposableBase *provider, ILoadDataBuilder *builder)
{
    recorded(lastError_, [&] {
        if (!provider || !builder)
            QV_THROW(qv::Exception,
                     "Director failed to process the construction. One or more arguments are inaccessible.");
        // The holder below gives back one reference at the end, so one is added first; the
        // caller's own count comes out unchanged.
        builder->AddRef();
        Held<ILoadDataBuilder> heldBuilder(builder);
        // The map is tried first because it needs no unpacking. The holder lives through drive(),
        // which keeps the provider alive during the build.
        if (Held<IUnzippedItemMap> map(QueryAs<IUnzippedItemMap>(provider, "IUnzippedItemMap")); map) {
            drive(builder, map.get());
            return;
        }
        if (Held<ICapFileParser> parser(QueryAs<ICapFileParser>(provider, "ICapFileParser")); parser) {
            Held<IUnzippedItemMap> map(unpack(parser.get()));
            drive(builder, map.get());
            return;
        }
        QV_THROW(qv::Exception, "Director failed to process the construction. The given data provider does not "
                                "support the expected interface.");
    });
}

void CommandApduDirector::ProcessConstruction(IDisposableBase *provider, ICommandApduBuilder *builder)
{
    recorded(lastError_, [&] {
        if (!provider || !builder)
            QV_THROW(qv::Exception,
                     "Director failed to process the construction. One or more arguments are inaccessible.");
        builder->AddRef();
        Held<ICommandApduBuilder> heldBuilder(builder);
        // A load-data builder is used as it stands, so it must have been built already; the other
        // kinds get a fresh one below.
        if (Held<ILoadDataBuilder> loadData(QueryAs<ILoadDataBuilder>(provider, "ILoadDataBuilder")); loadData) {
            drive(builder, loadData.get());
            return;
        }
        Held<IUnzippedItemMap> map(QueryAs<IUnzippedItemMap>(provider, "IUnzippedItemMap"));
        if (!map) {
            Held<ICapFileParser> parser(QueryAs<ICapFileParser>(provider, "ICapFileParser"));
            if (!parser)
                QV_THROW(qv::Exception, "Director failed to process the construction. The given data provider does "
                                        "not support the expected interface.");
            // The map now stands on its own in this function; the parser reference ends with this
            // block.
            map.reset(unpack(parser.get()));
        }
        Held<ILoadDataBuilder> loadData(CreateLoadDataBuilder());
        if (!loadData)
            QV_THROW(qv::Exception,
                     "Director failed to process the construction. One or more arguments are inaccessible.");
        LoadDataDirector director;
        // Fills loadData before drive() below reads from it. If this throws, the inner director
        // and this one both record the text.
        director.ProcessConstruction(map.get(), loadData.get());
        drive(builder, loadData.get());
    });
}

} // namespace card::util::capfile
