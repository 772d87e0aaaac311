/*
 * Tests qvtest::copyFile with real files: a parameterized test carries files of several sizes and
 * modes between two filesystems in both directions, and a plain test covers the refusals. Helpers
 * write a source with a given mode, then read back the bytes, permission bits and device of a
 * path. Both folders are temporary and go away with their objects, so a test that returns early
 * still cleans up.
 */
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>

#include "qvtest/CopyFile.h"
#include "qvtest/TempDir.h"

namespace
{

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string randomBytes(size_t size)
{
    // Seeding with the size makes the bytes the same on every run, so a failure can be repeated.
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (auto &byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

void write(const std::string &path, const std::string &bytes, mode_t mode)
{
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // chmod can make the file read-only. chmod ignores the umask, which open does not.
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t modeOf(const std::string &path)
{
    struct stat st {
    };
    // The mask drops the file type bits. A failed stat gives 0, which matches no mode used here.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

dev_t deviceOf(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A folder on another filesystem than the test's temporary folder: /dev/shm
// is a tmpfs of its own whether /tmp is one or lies on the disk.
class OtherFilesystem
{
public:
    OtherFilesystem()
    {
        std::string pattern = "/dev/shm/qv-test-XXXXXX";
        // mkdtemp fills in the pattern in place. On failure m_path stays empty, which the test
        // checks and the destructor skips.
        if (mkdtemp(&pattern[0]))
            m_path = pattern;
    }
    OtherFilesystem(const OtherFilesystem &) = delete;
    OtherFilesystem &operator=(const OtherFilesystem &) = delete;
    ~OtherFilesystem()
    {
        boost::system::error_code ec;
        if (!m_path.empty())
            boost::filesystem::remove_all(m_path, ec);
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

struct Copied {
    const char *name;
    size_t size;
    mode_t mode;
};

class CopyFileTest : public ::testing::TestWithParam<Copied>
{
};

// Both ways between the filesystems, under a umask that would take bits away
// from a file made with the source's mode.
TEST_P(CopyFileTest, KeepsBytesAndPermissionBitsAcrossFilesystems)
{
    const qvtest::TempDir temp;
    const OtherFilesystem other;
    ASSERT_FALSE(other.path().empty()) << "no folder under /dev/shm";
    if (deviceOf(temp.path()) == deviceOf(other.path()))
        GTEST_SKIP() << "the temporary folder lies on /dev/shm's filesystem";
    const std::string bytes = randomBytes(GetParam().size);
    // The umask belongs to the whole process, so it must be put back below. Under 027 a file
    // created with 0755 would get 0750, and 0444 would get 0440.
    const mode_t mask = umask(027);
    for (const auto &way : {std::make_pair(temp.path(), other.path()), std::make_pair(other.path(), temp.path())}) {
        SCOPED_TRACE(way.first + " to " + way.second);
        const std::string from = way.first + "/from", to = way.second + "/to";
        write(from, bytes, GetParam().mode);
        EXPECT_NO_THROW(qvtest::copyFile(from, to));
        const std::string copied = contents(to);
        EXPECT_EQ(copied.size(), bytes.size());
        // Compared as a bool so that a mismatch does not print up to 200000 bytes.
        EXPECT_TRUE(copied == bytes) << "the bytes differ";
        EXPECT_EQ(modeOf(to), GetParam().mode);
    }
    umask(mask);
}

INSTANTIATE_TEST_SUITE_P(Files, CopyFileTest,
                         ::testing::Values(Copied{"empty", 0, 0644}, Copied{"plugin", 200000, 0755},
                                           Copied{"onebuffer", 65536, 0700}, Copied{"readonly", 17, 0444},
                                           Copied{"groupexec", 65537, 0750}),
                         [](const ::testing::TestParamInfo<Copied> &row) { return std::string(row.param.name); });

// A copy never replaces a file, as boost::filesystem::copy_file's default,
// and a failed copy leaves nothing behind.
TEST(CopyFile, RefusesAnExistingTargetAndAMissingSource)
{
    const qvtest::TempDir temp;
    const std::string from = temp.path() + "/from", to = temp.path() + "/to";
    write(from, "new", 0644);
    write(to, "old", 0600);
    try {
        qvtest::copyFile(from, to);
        // Reached only when copyFile did not throw.
        ADD_FAILURE() << "an existing target was replaced";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_EQ(contents(to), "old");
    // The source has 0644, so 0600 shows that the target's mode was left alone too.
    EXPECT_EQ(modeOf(to), 0600u);

    const std::string missing = temp.path() + "/missing", target = temp.path() + "/none";
    try {
        qvtest::copyFile(missing, target);
        ADD_FAILURE() << "a missing source was copied";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

} // namespace
