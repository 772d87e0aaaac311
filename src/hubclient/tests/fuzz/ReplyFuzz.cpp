// The client's reply reader. Byte 0 picks a call (and so its parameter
// list); the rest is the plaintext reply. Only the failures of a damaged
// reply may come out: a value that does not decode, or flag 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>

#include "qv/marshal/CallTable.h"
#include "qv/marshal/Caller.h"

namespace
{

using namespace qv::marshal;
using Archive = qv::streamlib::adapter::stream_archive_adapter;

template <class Ins, class Outs> struct reader;
template <class... I, class... O> struct reader<InList<I...>, OutList<O...>> {
    static void run(Archive &archive)
    {
        std::tuple<I...> ins{};
        std::tuple<O...> outs{};
        read(archive, ins, outs, std::index_sequence_for<I...>{}, std::index_sequence_for<O...>{});
    }
    template <std::size_t... A, std::size_t... B>
    static void read(Archive &archive, std::tuple<I...> &ins, std::tuple<O...> &outs, std::index_sequence<A...>,
                     std::index_sequence<B...>)
    {
        const ClientData client{1, 2};
        readReply(archive, nullptr, client, in_param<I>(std::get<A>(ins))..., out<O &>(std::get<B>(outs))...);
    }
};

template <unsigned Id> void readRow(Archive &archive)
{
    reader<typename call_row<Id>::in_list, typename call_row<Id>::out_list>::run(archive);
}

using Reader = void (*)(Archive &);
const Reader kReaders[] = {
#define REPLY_FUZZ_ROW(id, name, ins, outs) &readRow<id>,
    QV_MARSHAL_CALLS(REPLY_FUZZ_ROW, REPLY_FUZZ_ROW)
#undef REPLY_FUZZ_ROW
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Reader reader = kReaders[data[0] % kCallCount];
    std::istringstream in(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    Archive archive(&in, nullptr);
    try {
        reader(archive);
    } catch (const qv::streamlib::adapter::archive_error &) {
    } catch (const remote_exception &) {
    }
    return 0;
}
