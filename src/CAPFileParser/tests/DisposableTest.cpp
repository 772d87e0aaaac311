#include <stdexcept>

#include "CapTest.h"

using namespace card::util::capfile;
using captest::CapTest;

namespace
{

class IProbe : public IDisposableBase
{
public:
    virtual void Touch() = 0;
};

// Counts its final releases and can be told to throw from the hook.
class Probe : public CDisposableImpl<IProbe>
{
public:
    explicit Probe(int &finalReleases, bool throwOnFinal = false)
        : finalReleases_(finalReleases), throwOnFinal_(throwOnFinal)
    {
    }
    bool QueryInterface(const char *name, void **out) override { return AnswerInterface(name, "IProbe", out); }
    void Touch() override {}

protected:
    void OnFinalRelease() override
    {
        ++finalReleases_;
        if (throwOnFinal_)
            throw std::runtime_error("final");
    }

private:
    int &finalReleases_;
    bool throwOnFinal_;
};

using Factory = IDisposableBase *(*)();

struct Kind {
    const char *name;
    Factory create;
};

IDisposableBase *parser()
{
    return CreateCapFileParser();
}
IDisposableBase *iterator()
{
    Held<ICapFileParser> owner(CreateCapFileParser());
    return owner->CreateIterator();
}
IDisposableBase *itemMap()
{
    return CreateUnzippedItemMap();
}
IDisposableBase *loadData()
{
    return CreateLoadDataBuilder();
}
IDisposableBase *commands()
{
    return CreateCommandApduBuilder();
}

const Kind kinds[] = {
    {"ICapFileParser", parser},     {"ICapFileIterator", iterator},    {"IUnzippedItemMap", itemMap},
    {"ILoadDataBuilder", loadData}, {"ICommandApduBuilder", commands},
};

class Disposable : public CapTest
{
};

TEST_F(Disposable, EachClassAnswersExactlyItsOwnName)
{
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        Held<IDisposableBase> object(kind.create());
        ASSERT_TRUE(object);
        std::string lower = kind.name;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string longer = std::string(kind.name) + "X";
        const std::string shorter = std::string(kind.name).substr(0, std::string(kind.name).size() - 1);
        for (const char *name : {static_cast<const char *>(nullptr), "", lower.c_str(), "IDisposableBase",
                                 longer.c_str(), shorter.c_str()}) {
            void *out = reinterpret_cast<void *>(0x1);
            EXPECT_FALSE(object->QueryInterface(name, &out)) << (name ? name : "(null)");
            EXPECT_EQ(out, nullptr);
        }
        for (const Kind &other : kinds) {
            if (&other == &kind)
                continue;
            void *out = nullptr;
            EXPECT_FALSE(object->QueryInterface(other.name, &out)) << other.name;
        }
        void *out = nullptr;
        ASSERT_TRUE(object->QueryInterface(kind.name, &out));
        EXPECT_EQ(out, static_cast<void *>(object.get())) << "the object's own interface";
        // The query added one reference to the factory's one.
        EXPECT_EQ(object->AddRef(), 3);
        EXPECT_EQ(object->Release(), 2);
        EXPECT_EQ(object->Release(), 1);
        EXPECT_FALSE(object->QueryInterface(kind.name, nullptr));
    }
}

TEST_F(Disposable, LastReleaseRunsTheHookAndDestroys)
{
    int finals = 0;
    auto *probe = new Probe(finals);
    EXPECT_EQ(CDisposableImpl<IProbe>::LiveObjects(), 1);
    EXPECT_EQ(probe->AddRef(), 1);
    EXPECT_EQ(probe->AddRef(), 2);
    EXPECT_EQ(probe->Release(), 1);
    EXPECT_EQ(finals, 0);
    EXPECT_EQ(probe->Release(), 0);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(CDisposableImpl<IProbe>::LiveObjects(), 0);
}

TEST_F(Disposable, ObjectIsDestroyedWhenTheHookThrows)
{
    int finals = 0;
    auto *probe = new Probe(finals, true);
    probe->AddRef();
    EXPECT_THROW(probe->Release(), std::runtime_error);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(CDisposableImpl<IProbe>::LiveObjects(), 0);
}

TEST_F(Disposable, ReleaseOfAnUnreferencedObjectDestroysIt)
{
    // What a factory does when its own query fails.
    int finals = 0;
    auto *probe = new Probe(finals);
    EXPECT_EQ(probe->Release(), -1);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(CDisposableImpl<IProbe>::LiveObjects(), 0);
}

TEST_F(Disposable, IteratorKeepsItsParserAlive)
{
    ICapFileParser *parser = CreateCapFileParser();
    ICapFileIterator *iterator = parser->CreateIterator();
    ASSERT_NE(iterator, nullptr);
    EXPECT_EQ(parser->Release(), 1);
    EXPECT_EQ(CDisposableImpl<ICapFileParser>::LiveObjects(), 1);
    EXPECT_EQ(iterator->Release(), 0);
    EXPECT_EQ(CDisposableImpl<ICapFileParser>::LiveObjects(), 0);
}

TEST_F(Disposable, IteratorRefusesANullParser)
{
    try {
        Held<CapFileIterator> iterator(new CapFileIterator(nullptr));
        FAIL() << "constructed";
    } catch (const qv::IllegalArgumentException &e) {
        EXPECT_EQ(captest::description(e), "CapFileParser: invalid null argument");
    }
}

} // namespace
