#ifndef QVTEST_JOURNAL_H
#define QVTEST_JOURNAL_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Test libraries note what happens to them (load, calls, unload) as lines in
// the file named by QV_TEST_JOURNAL; tests read the lines back in order.
namespace qvtest
{

inline void journal(const std::string &line)
{
    const char *path = std::getenv("QV_TEST_JOURNAL");
    if (!path || !*path)
        return;
    if (FILE *file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

inline std::vector<std::string> readJournal()
{
    std::vector<std::string> lines;
    const char *path = std::getenv("QV_TEST_JOURNAL");
    if (!path)
        return lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline void clearJournal()
{
    if (const char *path = std::getenv("QV_TEST_JOURNAL"))
        std::remove(path);
}

} // namespace qvtest

// Notes the load and the unload of the library it is compiled into.
#define IFDTEST_JOURNAL_LIFETIME(name)                                                                                 \
    namespace                                                                                                          \
    {                                                                                                                  \
    struct LibraryLifetime {                                                                                           \
        LibraryLifetime() { qvtest::journal(std::string(name) + " load"); }                                           \
        ~LibraryLifetime() { qvtest::journal(std::string(name) + " unload"); }                                        \
    } g_libraryLifetime;                                                                                               \
    }

#endif
