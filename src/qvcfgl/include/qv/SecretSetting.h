#ifndef QV_SECRETSETTING_H
#define QV_SECRETSETTING_H

// Reading one secret value (a key, a PIN) from a settings file in INFO
// format. Header-only, so that a plug-in can read such a setting with no
// library beyond qvcfgl; the including target needs the Boost headers.

#include <string.h>

#include <locale>
#include <string>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "qv/QVConfiguration.h"

namespace qv
{

// Overwrites the characters of text; its length stays.
inline void wipeText(std::string &text) noexcept
{
    if (!text.empty())
        explicit_bzero(&text[0], text.size());
}

// The value of a hexadecimal digit (the form secret settings are written
// in); -1 for any other character.
inline int hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace detail
{

// The file may hold keys: every value is overwritten before the tree goes.
inline void wipeTree(boost::property_tree::ptree &tree) noexcept
{
    wipeText(tree.data());
    for (auto &child : tree)
        wipeTree(child.second);
}

} // namespace detail

// The value of the dotted key in the configuration file of that name (found
// as QVConfiguration::getConfigFilePath finds it), read anew at each call.
// False, with text untouched, when the file or the key is missing; a file
// that cannot be read or parsed counts as a missing one.
inline bool readSecretSetting(const std::string &fileName, const std::string &key, std::string &text)
{
    namespace pt = boost::property_tree;
    bool configured = false;
    pt::ptree tree;
    try {
        const std::string file = QVConfiguration::getConfigFilePath(fileName);
        if (!file.empty()) {
            pt::read_info(file, tree, std::locale());
            if (auto value = tree.get_optional<std::string>(key)) {
                configured = true;
                text.swap(*value);
                wipeText(*value);
            }
        }
    } catch (const pt::ptree_error &) {
    }
    detail::wipeTree(tree);
    return configured;
}

} // namespace qv

#endif
