// Replays a committed corpus through a fuzz target, so that every input the
// fuzzer once found interesting stays a regression test without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace p11test::fakehub
{
// The fake card service's journal, in the targets that run over it; null in
// the others.
std::size_t callCount() __attribute__((weak));
std::size_t journaledSinceStart() __attribute__((weak));
} // namespace p11test::fakehub

namespace
{

// A fuzz target keeps its fixture for the whole process and never destroys
// it, so whatever temporary folders the fixture makes would stay behind.
// They go into a folder of the replay's own, removed at the end.
class ReplayTemp
{
public:
    ReplayTemp()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-replay-XXXXXX";
        if (mkdtemp(&pattern[0])) {
            m_path = pattern;
            setenv("TMPDIR", m_path.c_str(), 1);
        }
    }
    ReplayTemp(const ReplayTemp &) = delete;
    ReplayTemp &operator=(const ReplayTemp &) = delete;
    ~ReplayTemp()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }

private:
    std::string m_path;
};

// A fuzzer runs millions of inputs in one process: what a target keeps of
// each input must go with it. The fake card service journals every call, so
// a target over it clears the journal for every input: after an input, the
// journal holds no more calls than were journaled while it ran.
class JournalCheck
{
public:
    JournalCheck() : m_on(p11test::fakehub::callCount && p11test::fakehub::journaledSinceStart) {}

    void run(const char *name, const uint8_t *data, size_t size)
    {
        const size_t before = m_on ? p11test::fakehub::journaledSinceStart() : 0;
        LLVMFuzzerTestOneInput(data, size);
        if (!m_on)
            return;
        const size_t kept = p11test::fakehub::callCount();
        // Read last: a call of the service's own threads meanwhile counts.
        const size_t during = p11test::fakehub::journaledSinceStart() - before;
        if (kept > during) {
            std::fprintf(stderr, "%s: the fake card service's journal keeps %zu calls of earlier inputs\n", name,
                         kept - during);
            m_kept = true;
        }
    }
    bool on() const { return m_on; }
    bool kept() const { return m_kept; }

private:
    const bool m_on;
    bool m_kept = false;
};

const uint8_t kNoByte = 0;

} // namespace

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    const ReplayTemp temp;
    JournalCheck journal;
    // An empty input first, as the fuzzer starts, and last: a target clears
    // for that one too.
    if (journal.on())
        journal.run("the first empty input", &kNoByte, 0);
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        fs::path root(argv[i]);
        if (!fs::exists(root)) {
            std::fprintf(stderr, "corpus not found: %s\n", argv[i]);
            return 1;
        }
        std::vector<fs::path> files;
        if (fs::is_directory(root)) {
            for (const auto &entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else {
            files.push_back(root);
        }
        for (const auto &file : files) {
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            journal.run(file.c_str(), bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    if (journal.on())
        journal.run("the last empty input", &kNoByte, 0);
    if (journal.kept())
        return 1;
    return count ? 0 : 1;
}
