// Any text as a configuration file, read by the INFO reader that every
// component uses: it is read, or it is reported with a line inside the file
// and thrown; a block left open is named by the lines where the open blocks
// begin, as the parser nests them. Never a crash, a leak or a hang.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "qv/ConfigFile.h"

namespace
{

namespace pt = boost::property_tree;

// The file every input is written to, in a folder of the run's own (the
// fuzz script and the replay give each run its own TMPDIR).
class Scratch
{
public:
    Scratch()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvcfgl-fuzz-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            std::abort();
        m_dir = pattern;
        m_file = m_dir + "/Quorvane.conf";
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        unlink(m_file.c_str());
        rmdir(m_dir.c_str());
    }
    const std::string &file() const { return m_file; }

private:
    std::string m_dir;
    std::string m_file;
};

// A tree is destroyed one stack frame per level: taken apart level by
// level, a deeply nested text cannot overflow the stack.
void takeApart(pt::ptree &tree)
{
    std::vector<pt::ptree> pending(1);
    pending.back().swap(tree);
    while (!pending.empty()) {
        pt::ptree node;
        node.swap(pending.back());
        pending.pop_back();
        for (auto &child : node) {
            pending.emplace_back();
            pending.back().swap(child.second);
        }
    }
}

unsigned long linesOf(const std::string &text)
{
    unsigned long lines = 1;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Scratch scratch;
    const std::string text(reinterpret_cast<const char *>(data), size);
    // An include directive opens the file it names (a device would never
    // end): the user's own file may do that, fuzzer text may not.
    if (text.find("include") != std::string::npos)
        return 0;
    {
        std::ofstream out(scratch.file(), std::ios::binary | std::ios::trunc);
        out << text;
        check(out.good());
    }
    std::istringstream again(text);
    const std::vector<unsigned long> open = qv::openBlockLines(again);
    pt::ptree tree;
    try {
        // Reported on the error stream once per process: the file keeps
        // its name.
        qv::readInfoFile(scratch.file(), tree);
        check(open.empty()); // every block the parser took is closed
    } catch (const pt::info_parser_error &error) {
        check(error.filename() == scratch.file());
        check(error.line() >= 1 && error.line() <= linesOf(text));
        const std::string &what = error.message();
        const std::string tail = "(unmatched {)";
        if (what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0) {
            // Found at the end: the last line, and the open blocks on it or
            // before it, outermost first.
            check(!open.empty());
            check(what == qv::openBlocksText(open));
            const bool lineEnd = !text.empty() && text.back() == '\n';
            check(error.line() == linesOf(text) - (lineEnd ? 1 : 0));
            for (std::size_t i = 0; i < open.size(); ++i)
                check(open[i] >= 1 && open[i] <= error.line() && (i == 0 || open[i - 1] <= open[i]));
        }
        check(!qv::configFileErrorText(error.filename(), error.line(), what).empty());
    }
    takeApart(tree);
    return 0;
}
