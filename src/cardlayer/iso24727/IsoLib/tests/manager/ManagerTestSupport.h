#ifndef ISOLIB_TESTS_MANAGER_MANAGERTESTSUPPORT_H
#define ISOLIB_TESTS_MANAGER_MANAGERTESTSUPPORT_H

// What the node manager's tests share: the detection plug-ins installed in
// library directories of their own, a repository that asks them in the
// order they were installed, and an observer that notes node events.
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "ReaderTestSupport.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Journal.h"
#include "qvtest/TempDir.h"

namespace managertest
{

using iso24727::event::FrameworkEvent;
using iso24727::event::FrameworkEvents;
using iso24727::management::node::INode;
using iso24727::management::node::NodeSpecification;
using iso24727::management::plugin::IPluginRepository;
using iso24727::management::plugin::PluginRepository;
using readertest::eventually;
using Nodes = std::vector<boost::shared_ptr<INode>>;
using Lines = std::vector<std::string>;

class AllNodes : public NodeSpecification
{
public:
    bool matches(const boost::shared_ptr<INode> &) const override { return true; }
};

inline std::vector<std::string> paths(const Nodes &nodes)
{
    std::vector<std::string> result;
    for (const auto &node : nodes)
        result.push_back(node->getPath());
    return result;
}

// One repository per plug-in, asked in the order the test installed them,
// so that the plug-in order does not depend on a directory listing.
class OrderedRepositories : public IPluginRepository
{
public:
    std::vector<boost::shared_ptr<::plugin::IPlugin>> getPlugins(const std::string &type) override
    {
        std::vector<boost::shared_ptr<::plugin::IPlugin>> all;
        for (const auto &repository : repositories) {
            const auto some = repository->getPlugins(type);
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }
    std::vector<std::unique_ptr<PluginRepository>> repositories;
};

// Notes every node event as "+path" or "-path" and every other event as
// "other".
class EventRecorder : public boost::observer::BaseObserver<FrameworkEvents>
{
public:
    void handle(const FrameworkEvent &event) override
    {
        std::string line = "other";
        if (auto node = std::get_if<iso24727::event::NodeManagerEvent>(&event))
            line = (node->kind == 0 ? "+" : "-") + node->node->getPath();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(line);
    }
    Lines lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }
    Lines take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        Lines taken;
        taken.swap(m_lines);
        return taken;
    }
    bool waitFor(std::size_t count) const
    {
        return eventually([&] { return lines().size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    Lines m_lines;
};

// The detection plug-ins, each in a library directory of its own with a
// descriptor naming "<name>.conf" in the user's configuration folder.
class Plugins
{
public:
    ~Plugins()
    {
        for (const auto &name : m_installed)
            std::remove(confPath(name).c_str());
    }
    void install(const std::string &name, const std::string &type)
    {
        m_dirs.emplace_back(new qvtest::TempDir);
        const std::string dir = m_dirs.back()->path();
        qvtest::copyFile(std::string(DETECTION_PLUGIN_DIR) + "/" + name + ".so", dir + "/" + name + ".so");
        std::ofstream(dir + "/" + name + ".plugin")
            << "<qvplugin type=\"" << type << "\" file_name=\"" << name
            << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
        m_installed.push_back(name);
    }
    // The usual set: two card plug-ins, an applet and an application plug-in.
    void installAll()
    {
        install("detection_card_a", "card");
        install("detection_card_b", "card");
        install("detection_applet", "applet");
        install("detection_application", "application");
    }
    static void configure(const std::string &name, const std::string &text)
    {
        std::ofstream(confPath(name), std::ios::trunc) << text;
    }
    iso24727::management::node::NodeManager::RepositoryFactory factory() const
    {
        std::vector<std::string> directories;
        for (const auto &dir : m_dirs)
            directories.push_back(dir->path());
        return [directories] {
            auto repositories = std::make_unique<OrderedRepositories>();
            for (const auto &directory : directories)
                repositories->repositories.emplace_back(new PluginRepository(directory));
            return std::unique_ptr<IPluginRepository>(std::move(repositories));
        };
    }

private:
    static std::string confPath(const std::string &name)
    {
        return qvtest::environment().userConfigDir() + "/" + name + ".conf";
    }
    std::vector<std::unique_ptr<qvtest::TempDir>> m_dirs;
    std::vector<std::string> m_installed;
};

} // namespace managertest

#endif
