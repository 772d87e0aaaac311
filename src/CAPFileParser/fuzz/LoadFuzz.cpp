// A set of components and a block size into the Load File Data Block and its
// LOAD commands. Input: block size (1 byte), a mask of the twelve rows
// (2 bytes), then per row present a length (2 bytes) and that many bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "capfile/CommandApduBuilder.h"
#include "capfile/Directors.h"
#include "capfile/UnzippedItemMap.h"
#include "qv/Exception.h"

using namespace card::util::capfile;

namespace
{

// The position in this table is the row's bit in the mask: bytes 02 00 select Header.cap alone.
const char *const keys[] = {"MANIFEST.MF", "Header.cap",       "Directory.cap",   "Import.cap",
                            "Applet.cap",  "Class.cap",        "Method.cap",      "StaticField.cap",
                            "Export.cap",  "ConstantPool.cap", "RefLocation.cap", "Descriptor.cap"};

void run(const uint8_t *data, size_t size)
{
    if (size < 3)
        return;
    const unsigned blockSize = data[0];
    // The mask has its low byte first, while the row lengths below have their high byte first.
    // Bits 12 to 15 select nothing.
    const unsigned mask = data[1] | (data[2] << 8);
    std::size_t at = 3;
    Held<UnzippedItemMap> map(new UnzippedItemMap());
    // A new object starts at count 0, so this adds the reference that Held releases; the factories
    // below return objects that already carry theirs.
    map->AddRef();
    for (unsigned row = 0; row < 12; ++row) {
        if (!(mask & (1u << row)))
            continue;
        std::size_t length = 0;
        if (at + 2 <= size) {
            length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
            at += 2;
        }
        // A row that claims more than is left gets what is left: 0x0100 with 10 bytes remaining
        // inserts 10. As at never passes size, the subtraction can't wrap. A row without room for
        // its length is still inserted, empty.
        length = std::min(length, size - at);
        map->Insert({keys[row], ItemBytes(data + at, data + at + length)});
        at += length;
    }
    Held<ILoadDataBuilder> loadData(CreateLoadDataBuilder());
    Held<ICommandApduBuilder> commands(CreateCommandApduBuilder());
    commands->SetApduDataSize(blockSize);
    try {
        LoadDataDirector().ProcessConstruction(map.get(), loadData.get());
        CommandApduDirector().ProcessConstruction(loadData.get(), commands.get());
    } catch (const qv::Exception &) {
        return;
    }
    // The commands carry the block, in order, in the fewest commands.
    const std::vector<unsigned char> &block = loadData->GetBuiltData().GetLoadFileData();
    // Mirrors the builder, which takes a size of 0 as 1, and keeps the division below from
    // dividing by zero.
    const std::size_t step = blockSize ? blockSize : 1;
    const CommandApduGroup &group = commands->GetBuiltData();
    // Rounds up: 600 bytes in steps of 250 give (600 + 249) / 250 = 3 commands, and an empty block
    // gives none.
    if (group.GetCount() != (block.size() + step - 1) / step)
        std::abort();
    std::size_t offset = 0;
    for (std::size_t i = 0; i < group.GetCount(); ++i) {
        const qv::CommandAPDU *apdu = group.GetData(static_cast<int>(i));
        const std::size_t length = std::min(step, block.size() - offset);
        // Lc takes one byte up to 254 and three from 255 on, so 254 data bytes make 5 + 254 + 1 =
        // 260 bytes and 255 make 7 + 255 + 1 = 263.
        const std::size_t header = length < 255 ? 5 : 7;
        // P2 is the block number modulo 256, so block 256 carries 0 again; P1 must be 0x80 on the
        // last command and on no other.
        if (apdu->size() != header + length + 1 || apdu->get(0) != 0x80 || apdu->get(1) != 0xE8 ||
            apdu->get(3) != (i & 0xFF) || (apdu->get(2) == 0x80) != (i + 1 == group.GetCount()) ||
            !std::equal(apdu->data() + header, apdu->data() + header + length, block.begin() + offset))
            std::abort();
        offset += length;
    }
    if (offset != block.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A function of its own, so that its Held objects have released everything, on early returns
    // too, before the counts are read.
    run(data, size);
    if (CDisposableImpl<IUnzippedItemMap>::LiveObjects() || CDisposableImpl<ILoadDataBuilder>::LiveObjects() ||
        CDisposableImpl<ICommandApduBuilder>::LiveObjects())
        std::abort();
    return 0;
}
