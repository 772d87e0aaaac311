#ifndef QVTEST_TEMPDIR_H
#define QVTEST_TEMPDIR_H

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <string>

namespace qvtest
{

// A fresh folder of the test's own, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-test-XXXXXX";
        char *made = mkdtemp(&pattern[0]);
        m_path = made ? made : "";
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        boost::system::error_code ec;
        if (!m_path.empty()) {
            // Give back any permission a test took away, so removal works.
            for (auto it = boost::filesystem::recursive_directory_iterator(m_path, ec);
                 !ec && it != boost::filesystem::recursive_directory_iterator(); it.increment(ec))
                boost::filesystem::permissions(it->path(), boost::filesystem::owner_all | boost::filesystem::add_perms,
                                               ec);
            boost::filesystem::remove_all(m_path, ec);
        }
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace qvtest

#endif
