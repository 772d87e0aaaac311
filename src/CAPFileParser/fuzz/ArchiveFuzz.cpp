// Archive bytes into an item map and, when that succeeds, into the Load File
// Data Block: only the library's own exceptions may come out, and every
// object must be gone afterwards.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "MemoryArchive.h"
#include "capfile/CapFileParser.h"
#include "capfile/Directors.h"
#include "capfile/UnzippedItemMap.h"
#include "qv/Exception.h"

using namespace card::util::capfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        Held<CapFileParser> parser(new CapFileParser());
        parser->AddRef();
        Held<IUnzippedItemMap> map(CreateUnzippedItemMap());
        try {
            parser->OpenSource(std::make_unique<capfuzz::MemoryArchive>(data, size), "fuzz.cap");
            map->FillFromProvider(parser.get());
            Held<ILoadDataBuilder> builder(CreateLoadDataBuilder());
            LoadDataDirector().ProcessConstruction(map.get(), builder.get());
        } catch (const qv::Exception &) {
        }
    }
    if (CDisposableImpl<ICapFileParser>::LiveObjects() || CDisposableImpl<ICapFileIterator>::LiveObjects() ||
        CDisposableImpl<IUnzippedItemMap>::LiveObjects() || CDisposableImpl<ILoadDataBuilder>::LiveObjects())
        std::abort();
    return 0;
}
