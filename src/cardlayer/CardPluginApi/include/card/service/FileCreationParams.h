#ifndef CARD_SERVICE_FILECREATIONPARAMS_H
#define CARD_SERVICE_FILECREATIONPARAMS_H

#include <utility>
#include <vector>

#include "card/service/AccessControlRule.h"
#include "card/service/KeyRef.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// What createFile makes; implementations dispatch on getType and cast.
class QV_VISIBLE IFileCreationParams
{
public:
    virtual ~IFileCreationParams() = default;
    virtual int getType() const = 0;
};

class QV_VISIBLE DataObjectCreateParams : public IFileCreationParams
{
public:
    explicit DataObjectCreateParams(std::vector<AccessControlRule> accessRules = {}) : rules(std::move(accessRules)) {}
    int getType() const override { return 0; }
    const std::vector<AccessControlRule> &getRules() const { return rules; }

private:
    std::vector<AccessControlRule> rules;
};

// The two key records: the access rules, then the key's reference (its file
// identifier sits in a wiping buffer).
class QV_VISIBLE PublicKeyCreateParams : public IFileCreationParams
{
public:
    PublicKeyCreateParams(std::vector<AccessControlRule> accessRules, KeyRef key)
        : rules(std::move(accessRules)), keyRef(std::move(key))
    {
    }
    int getType() const override { return 1; }
    const std::vector<AccessControlRule> &getRules() const { return rules; }
    KeyRef getKeyRef() const { return keyRef; }

private:
    std::vector<AccessControlRule> rules;
    KeyRef keyRef;
};

class QV_VISIBLE PrivateKeyCreateParams : public IFileCreationParams
{
public:
    PrivateKeyCreateParams(std::vector<AccessControlRule> accessRules, KeyRef key)
        : rules(std::move(accessRules)), keyRef(std::move(key))
    {
    }
    int getType() const override { return 2; }
    const std::vector<AccessControlRule> &getRules() const { return rules; }
    KeyRef getKeyRef() const { return keyRef; }

private:
    std::vector<AccessControlRule> rules;
    KeyRef keyRef;
};

} // namespace service
} // namespace card

#endif
