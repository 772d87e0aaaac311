// The IFD block of the main configuration file and the reader-name filter.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/throw_exception.hpp>

#include "ifd/IFDException.h"
#include "qv/ConfigFile.h"
#include "qv/QVConfiguration.h"
#include "reader/IFDContextImpl.h"

namespace ifd
{
namespace detail
{

namespace
{

namespace pt = boost::property_tree;

// A signed 32-bit whole number, blanks around it allowed; anything else
// gives the default.
int readInt(const pt::ptree &tree, const char *path, int fallback)
{
    boost::optional<std::string> text = tree.get_optional<std::string>(path);
    if (!text)
        return fallback;
    const char *begin = text->c_str();
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return fallback;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end != '\0')
        return fallback;
    return static_cast<int>(value);
}

void compileList(const pt::ptree &tree, const char *path, std::vector<boost::regex> &list)
{
    boost::optional<const pt::ptree &> block = tree.get_child_optional(path);
    if (!block)
        return;
    for (const auto &entry : *block)
        list.emplace_back(entry.first);
}

} // namespace

void IFDContextImpl::loadConfiguration()
{
    try {
        const std::string file = qv::QVConfiguration::getConfigFilePath("Quorvane.conf");
        pt::ptree tree;
        // A file that cannot be parsed is named on the error stream: the
        // reader layer does not start without it.
        if (file.empty())
            BOOST_PROPERTY_TREE_THROW(pt::ptree_error("no configuration file"));
        qv::readInfoFile(file, tree);
        const pt::ptree &providers = tree.get_child("IFD.Provider");
        for (const auto &entry : providers) {
            // Names that are not plain file names, and libraries that do not
            // exist, come back empty: they never reach the loader.
            const std::string path = qv::QVConfiguration::getPluginFilePath(entry.first);
            if (path.empty())
                continue;
            try {
                boost::shared_ptr<TerminalFactoryContainer> container(new TerminalFactoryContainer(path));
                boost::lock_guard<boost::mutex> guard(m_containerMutex);
                m_containers.push_back(container);
            } catch (const IFDException &) {
            }
        }
        m_providerInterval = readInt(tree, "IFD.ProviderMonitoringInterval", 1);
        m_terminalInterval = readInt(tree, "IFD.TerminalMonitoringInterval", 1);
        m_resetSleep = readInt(tree, "IFD.ResetSleepTime", 0);
        compileList(tree, "IFD.BlackList", m_blackList);
        compileList(tree, "IFD.WhiteList", m_whiteList);
        if (!m_whiteList.empty() && m_blackList.empty())
            m_blackList.emplace_back(".*");
    } catch (const pt::ptree_error &) {
    }
    if (m_containers.empty())
        BOOST_THROW_EXCEPTION(
            IFDException("Could not load factories. Further cummunication with card terminals not possible!"));
}

bool IFDContextImpl::isExcluded(const std::string &name)
{
    boost::lock_guard<boost::mutex> guard(m_listMutex);
    bool black = false;
    for (const boost::regex &expression : m_blackList) {
        if (boost::regex_match(name, expression)) {
            black = true;
            break;
        }
    }
    if (!black)
        return false;
    for (const boost::regex &expression : m_whiteList)
        if (boost::regex_match(name, expression))
            return false;
    return true;
}

std::vector<std::string> IFDContextImpl::filterNames(const std::vector<std::string> &names)
{
    std::vector<std::string> kept;
    for (const std::string &name : names)
        if (!isExcluded(name))
            kept.push_back(name);
    return kept;
}

} // namespace detail
} // namespace ifd
