// Concurrency of handles and objects; meant for the ThreadSanitizer tree.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HandleGenerator.h"
#include "P11Object.h"
#include "Templates.h"

using p11test::Template;
using pkcs11::HandleGenerator;
using pkcs11::P11Object;

namespace
{

constexpr int kThreads = 16;

// Lets a group of threads start their work at the same moment.
class StartLine
{
public:
    explicit StartLine(int parties) : waiting_(parties) {}
    void arriveAndWait()
    {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

TEST(ObjectThreads, FirstInstanceCallsMakeOneGenerator)
{
    for (int round = 0; round < 20; ++round) {
        HandleGenerator::destroy();
        StartLine start(kThreads);
        std::vector<HandleGenerator *> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arriveAndWait();
                seen[t] = &HandleGenerator::instance();
                seen[t]->newHandle();
            });
        }
        for (auto &th : threads)
            th.join();
        for (HandleGenerator *g : seen)
            EXPECT_EQ(seen[0], g);
        EXPECT_EQ(size_t(kThreads), HandleGenerator::instance().issuedCount());
    }
    HandleGenerator::destroy();
}

TEST(ObjectThreads, HandlesDrawnWhileObjectsComeAndGo)
{
    HandleGenerator::destroy();
    constexpr int kRounds = 500;
    StartLine start(kThreads);
    std::vector<std::vector<CK_ULONG>> handles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            Template tmpl = p11test::secretKey().text(CKA_LABEL, "thread");
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0) {
                    CK_ULONG h = HandleGenerator::instance().newHandle();
                    handles[t].push_back(h);
                    if (i % 2)
                        HandleGenerator::instance().releaseHandle(h);
                } else {
                    auto o = std::make_shared<P11Object>();
                    o->setAttributes(tmpl.data(), tmpl.size(), true);
                    P11Object copy(*o);
                    handles[t].push_back(o->getHandle());
                    handles[t].push_back(copy.getHandle());
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::set<CK_ULONG> all;
    size_t total = 0;
    for (const auto &list : handles) {
        total += list.size();
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(total, all.size());
    EXPECT_EQ(0u, all.count(CK_INVALID_HANDLE));
    EXPECT_EQ(total, HandleGenerator::instance().issuedCount());
    HandleGenerator::destroy();
}

// Readers of one object see the attribute set before a change or after it,
// never a mixture.
TEST(ObjectThreads, ReadersSeeTheOldSetOrTheNew)
{
    Template before = Template().text(CKA_LABEL, "aaaa").text(CKA_ID, "aaaa").text(CKA_SUBJECT, "aaaa");
    Template after = Template().text(CKA_LABEL, "bbbbbb").text(CKA_ID, "bbbbbb").text(CKA_SUBJECT, "bbbbbb");
    auto object = std::make_shared<P11Object>();
    object->setAttributes(before.data(), before.size(), false);
    // Templates that only a mixture of the two sets would match.
    Template mixedA = Template().text(CKA_LABEL, "aaaa").text(CKA_SUBJECT, "bbbbbb");
    Template mixedB = Template().text(CKA_ID, "bbbbbb").text(CKA_SUBJECT, "aaaa");
    auto mixtureA = std::make_shared<P11Object>(P11Object::WithoutHandle());
    mixtureA->setAttributes(mixedA.data(), mixedA.size(), false);
    auto mixtureB = std::make_shared<P11Object>(P11Object::WithoutHandle());
    mixtureB->setAttributes(mixedB.data(), mixedB.size(), false);

    std::atomic<bool> stop{false};
    std::atomic<int> mixtures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                CK_ULONG size = object->getSize();
                if (size != 12 && size != 18)
                    ++mixtures;
                if (object->matches(mixtureA) || object->matches(mixtureB))
                    ++mixtures;
                auto label = object->getAttribute(CKA_LABEL);
                std::string text(reinterpret_cast<const char *>(label->getValue()), label->getLength());
                if (text != "aaaa" && text != "bbbbbb")
                    ++mixtures;
            }
        });
    }
    int changes = 0;
    for (; changes < 2000; ++changes) {
        Template &next = changes % 2 ? before : after;
        object->changeAttributes(next.data(), next.size());
    }
    stop = true;
    for (auto &th : readers)
        th.join();
    EXPECT_EQ(0, mixtures.load());
}

// An object that takes another's attributes (a token object taking what
// the card gives back) shows either set whole to its readers, also when
// the two sets hold different types.
TEST(ObjectThreads, ATakenSetIsSeenWhole)
{
    Template first = Template().text(CKA_LABEL, "aaaa").text(CKA_ID, "aaaa");
    Template second = Template().text(CKA_LABEL, "bbbbbb").text(CKA_SUBJECT, "bbbbbb").text(CKA_VALUE, "bbbbbb");
    P11Object sources[2] = {P11Object(P11Object::WithoutHandle()), P11Object(P11Object::WithoutHandle())};
    sources[0].setAttributes(first.data(), first.size(), false);
    sources[1].setAttributes(second.data(), second.size(), false);
    auto object = std::make_shared<P11Object>();
    object->takeAttributesOf(sources[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> parts{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const CK_ULONG size = object->getSize();
                if (size != 8 && size != 18)
                    ++parts;
                // One look at the whole set.
                std::set<CK_ATTRIBUTE_TYPE> types;
                for (const auto &attribute : object->getAttributeList())
                    types.insert(attribute->getType());
                if (types != std::set<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_ID} &&
                    types != std::set<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_VALUE, CKA_SUBJECT})
                    ++parts;
            }
        });
    }
    for (int changes = 0; changes < 2000; ++changes)
        object->takeAttributesOf(sources[(changes + 1) % 2]);
    stop = true;
    for (auto &th : readers)
        th.join();
    EXPECT_EQ(0, parts.load());
    // The sources keep their own.
    EXPECT_EQ(sources[0].getSize(), 8u);
    EXPECT_EQ(sources[1].getSize(), 18u);
}

} // namespace
