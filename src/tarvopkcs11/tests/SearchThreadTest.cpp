#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "SymCryptTestSupport.h"
#include "TestContainer.h"

using namespace p11test;
using pkcs11::P11Object;
using pkcs11::P11ObjectSearchBase;

TEST(SearchThreads, AddRemoveFindAndSearchAtOnce)
{
    TestContainer container;
    std::vector<std::shared_ptr<P11Object>> permanent;
    for (int i = 0; i < 40; ++i) {
        permanent.push_back(objectFrom(Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "kept")));
        container.addObject(permanent.back());
    }
    // Where each went in: the container's order.
    std::map<CK_OBJECT_HANDLE, std::size_t> permanentHandles;
    for (const auto &object : permanent)
        permanentHandles.emplace(object->getHandle(), permanentHandles.size());
    const auto inOrder = [&](const std::vector<CK_OBJECT_HANDLE> &handles) {
        return std::is_sorted(handles.begin(), handles.end(), [&](CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b) {
            return permanentHandles.at(a) < permanentHandles.at(b);
        });
    };
    constexpr int kRounds = 300;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::shared_ptr<P11Object>>> kept(2);
    // Two threads add objects and remove every second one again.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto object = objectFrom(Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "churn"));
                container.addObject(object);
                if (i % 2)
                    container.removeObject(object);
                else
                    kept[t].push_back(object);
            }
        });
    }
    // Two threads search, each on a search of its own, in pages of three.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            Template wanted = Template().text(CKA_LABEL, "kept");
            for (int i = 0; i < kRounds / 10; ++i) {
                P11ObjectSearchBase::SearchState state;
                container.findObjectsInit(state, wanted.data(), wanted.size());
                std::vector<CK_OBJECT_HANDLE> all;
                CK_OBJECT_HANDLE page[3];
                CK_ULONG count = 0;
                do {
                    container.findObjects(state, page, 3, &count, false);
                    all.insert(all.end(), page, page + count);
                } while (count > 0);
                // A paged search ends early when the object it stopped at is
                // removed between pages, so it may see fewer; what it sees
                // is permanent, once each and in the order they went in.
                if (!std::all_of(all.begin(), all.end(),
                                 [&](CK_OBJECT_HANDLE h) { return permanentHandles.count(h); }) ||
                    !inOrder(all) || std::adjacent_find(all.begin(), all.end()) != all.end() || all.size() > 40)
                    failed = true;
                P11ObjectSearchBase::findObjectsFinal(state);
                // One page holds the whole walk under one lock: nothing can
                // move underneath it, so it sees all of them. Its starting
                // object may go between the init and the page, which would
                // end a plain search at once; this one resumes past it.
                container.findObjectsInit(state, wanted.data(), wanted.size());
                state.resume = true;
                std::vector<CK_OBJECT_HANDLE> whole(1000);
                container.findObjects(state, whole.data(), whole.size(), &count, false);
                whole.resize(count);
                if (whole.size() != 40 ||
                    !std::all_of(whole.begin(), whole.end(),
                                 [&](CK_OBJECT_HANDLE h) { return permanentHandles.count(h); }) ||
                    !inOrder(whole))
                    failed = true;
                P11ObjectSearchBase::findObjectsFinal(state);
            }
        });
    }
    // One thread looks up the permanent objects by handle.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            if (container.findObject(permanent[i % permanent.size()]->getHandle()) != permanent[i % permanent.size()])
                failed = true;
    });
    for (auto &thread : threads)
        thread.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(container.getObjectCount(), 40u + kRounds);
    for (const auto &list : kept)
        for (const auto &object : list)
            EXPECT_EQ(container.findObject(object->getHandle()), object);
}

TEST(SearchThreads, TwoCipherObjectsOfOneRowStayIndependent)
{
    const Octets key(16, 0x5A), iv(16, 0x0F);
    auto encryptAll = [&](pkcs11::mechanism::SymCryptMechanism &mechanism, const Octets &plain) {
        MechanismRecord record(CKM_AES_CBC_PAD, iv);
        mechanism.symCryptInit(record.get(), keyObject(key));
        Octets out;
        for (std::size_t offset = 0; offset < plain.size(); offset += 7) {
            const CK_ULONG part = std::min<std::size_t>(7, plain.size() - offset);
            Octets buffer(mechanism.getUpdateOutputLength(part));
            CK_ULONG length = buffer.size();
            mechanism.symCryptUpdate(const_cast<CK_BYTE *>(plain.data()) + offset, part, buffer.data(), &length);
            out.insert(out.end(), buffer.begin(), buffer.begin() + length);
        }
        Octets tail(mechanism.getFinalOutputLength());
        CK_ULONG length = tail.size();
        mechanism.symCryptFinal(tail.data(), &length);
        out.insert(out.end(), tail.begin(), tail.begin() + length);
        return out;
    };
    const Octets plains[2] = {Octets(300, 0x01), Octets(333, 0x02)};
    Octets expected[2];
    for (int t = 0; t < 2; ++t) {
        auto single = symMechanism(CKM_AES_CBC_PAD, false);
        expected[t] = encryptAll(*single, plains[t]);
    }
    auto row = symMechanism(CKM_AES_CBC_PAD, false);
    std::shared_ptr<pkcs11::mechanism::P11Mechanism> copies[2] = {row->freshCopy(), row->freshCopy()};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            auto &mechanism = static_cast<pkcs11::mechanism::SymCryptMechanism &>(*copies[t]);
            for (int i = 0; i < 50; ++i)
                if (encryptAll(mechanism, plains[t]) != expected[t])
                    failed = true;
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_FALSE(failed);
}

// Large enough that searches ask for objects ahead of the one they check,
// while another thread keeps replacing and refilling the objects' attributes.
TEST(SearchThreads, LargeSearchWhileAttributesChange)
{
    TestContainer container;
    std::vector<std::shared_ptr<P11Object>> objects;
    auto attributes = [] {
        return Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "kept").bbool(CKA_PRIVATE, CK_FALSE);
    };
    for (int i = 0; i < 1000; ++i) {
        Template initial = attributes();
        objects.push_back(objectFrom(initial));
        container.addObject(objects.back());
    }
    // In the order they went in, the container's.
    std::vector<CK_OBJECT_HANDLE> everyone, replacedOnly;
    std::map<CK_OBJECT_HANDLE, std::size_t> indexOf;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        everyone.push_back(objects[i]->getHandle());
        indexOf[objects[i]->getHandle()] = i;
        if (i % 2 == 0)
            replacedOnly.push_back(objects[i]->getHandle());
    }
    const auto before = [&](CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b) { return indexOf.at(a) < indexOf.at(b); };

    std::atomic<bool> done{false}, failed{false};
    // Even objects get their attributes replaced as a whole (always
    // matching); odd ones are emptied and refilled one attribute at a time.
    std::thread changer([&] {
        for (int round = 0; round < 20; ++round)
            for (std::size_t i = 0; i < objects.size(); ++i) {
                Template again = attributes();
                if (i % 2 == 0)
                    objects[i]->changeAttributes(again.data(), again.size());
                else
                    objects[i]->setAttributes(again.data(), again.size(), false);
            }
        done = true;
    });
    std::vector<std::thread> searchers;
    for (int t = 0; t < 2; ++t) {
        searchers.emplace_back([&, t] {
            Template wanted = t == 0 ? Template() : Template().text(CKA_LABEL, "kept");
            do {
                P11ObjectSearchBase::SearchState state;
                container.findObjectsInit(state, wanted.size() ? wanted.data() : nullptr, wanted.size());
                std::vector<CK_OBJECT_HANDLE> found, page(64);
                CK_ULONG count = 0;
                do {
                    container.findObjects(state, page.data(), page.size(), &count, true);
                    found.insert(found.end(), page.begin(), page.begin() + count);
                } while (count > 0);
                // Never private, so the empty template always finds all; the
                // label is always there on the even objects.
                if (t == 0) {
                    if (found != everyone)
                        failed = true;
                } else if (!std::all_of(found.begin(), found.end(),
                                        [&](CK_OBJECT_HANDLE h) { return indexOf.count(h) != 0; }) ||
                           !std::includes(found.begin(), found.end(), replacedOnly.begin(), replacedOnly.end(),
                                          before)) {
                    failed = true;
                }
            } while (!done);
        });
    }
    changer.join();
    for (auto &searcher : searchers)
        searcher.join();
    EXPECT_FALSE(failed);
}
