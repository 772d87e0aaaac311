#ifndef HALCYTE_TEST_HALCYTESMTESTSUPPORT_H
#define HALCYTE_TEST_HALCYTESMTESTSUPPORT_H

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "card/tarvo/halcyte/sm/HalcyteSecureMessagingEngine.h"
#include "card/tarvo/halcyte/sm/SymMutualAuthESignKTask.h"
#include "qv/Buffer.h"

namespace halcyte_test
{

// The host's random values come from this queue while it lasts, then from
// the product's generator.
using RandomQueue = std::shared_ptr<std::deque<qv::Buffer>>;

class SeamTask final : public card::tarvo::halcyte::sm::SymMutualAuthESignKTask
{
public:
    explicit SeamTask(RandomQueue values) : queue(std::move(values)) {}

protected:
    qv::Buffer drawRandom(std::size_t length) const override
    {
        if (!queue || queue->empty())
            return SymMutualAuthESignKTask::drawRandom(length);
        qv::Buffer next = queue->front();
        queue->pop_front();
        return next;
    }

private:
    RandomQueue queue;
};

class SeamEngine final : public card::tarvo::halcyte::sm::HalcyteSecureMessagingEngine
{
public:
    using HalcyteSecureMessagingEngine::counter;
    using HalcyteSecureMessagingEngine::encipherKey;
    using HalcyteSecureMessagingEngine::HalcyteSecureMessagingEngine;
    using HalcyteSecureMessagingEngine::lastMac;
    using HalcyteSecureMessagingEngine::macCreationKey;
    using HalcyteSecureMessagingEngine::protection;
    using HalcyteSecureMessagingEngine::setCounter;
    using HalcyteSecureMessagingEngine::setProtection;
    using HalcyteSecureMessagingEngine::storedCardId;
    using HalcyteSecureMessagingEngine::storedEncryptionKey;
    using HalcyteSecureMessagingEngine::storedKeyRef;
    using HalcyteSecureMessagingEngine::storedMacKey;
    using HalcyteSecureMessagingEngine::storedMasterKey;
    using HalcyteSecureMessagingEngine::storedTerminalId;

    RandomQueue randoms = std::make_shared<std::deque<qv::Buffer>>();

protected:
    std::unique_ptr<card::tarvo::halcyte::sm::SymMutualAuthESignKTask> makeTask() const override
    {
        return std::make_unique<SeamTask>(randoms);
    }
};

// One case of halcyte_sm_kat.txt.
struct SmVector {
    std::map<std::string, std::string> fields;
    std::string operator[](const std::string &key) const
    {
        const auto it = fields.find(key);
        if (it == fields.end())
            throw std::out_of_range("no field " + key);
        return it->second;
    }
    bool has(const std::string &key) const { return fields.count(key) != 0; }
};

inline std::vector<SmVector> loadSmVectors(const std::string &file)
{
    std::ifstream in(file);
    std::vector<SmVector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        if (line.compare(0, eq, "name") == 0)
            out.emplace_back();
        out.back().fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (out.empty())
        throw std::runtime_error("no vectors in " + file);
    return out;
}

} // namespace halcyte_test

#endif
