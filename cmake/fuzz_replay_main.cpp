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

} // namespace

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    const ReplayTemp temp;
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
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count ? 0 : 1;
}
