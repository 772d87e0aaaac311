#ifndef QV_CONFIGFILE_H
#define QV_CONFIGFILE_H

// Reading a configuration file in INFO syntax. A file that cannot be read or
// parsed is reported on the standard error stream: tracing is off for
// users, so the log would not reach them. The including target needs the
// Boost headers.

#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include <boost/property_tree/info_parser.hpp>

#include "qvcfgl_export.h"

namespace qv
{

// The report's text: the file, the line when known (line 0: none) and what
// is wrong with it.
QVCFGL_EXPORT std::string configFileErrorText(const std::string &file, unsigned long line, const std::string &what);

// The parser counts a line past the last one of a file that ends with a line
// end; a block left open is found there, and the last line is named.
QVCFGL_EXPORT unsigned long lastLineOf(const std::string &file, unsigned long countedLines);

// The lines where the blocks still open at the end of an INFO text begin,
// outermost first; empty when every block is closed. Braces count where the
// parser takes them: not in comments, quoted texts, words or directives.
QVCFGL_EXPORT std::vector<unsigned long> openBlockLines(std::istream &in);

// What the report says of blocks left open on those lines.
QVCFGL_EXPORT std::string openBlocksText(const std::vector<unsigned long> &lines);

// Writes that text as one line on the standard error stream, the first time
// this process reports the file: every call that needs a broken file meets
// it again. True when the line was written.
QVCFGL_EXPORT bool reportConfigFileError(const std::string &file, unsigned long line, const std::string &what);

// Reads file into tree (a ptree or an iptree; a failed read may leave part of
// the file in it). A file that cannot be opened or parsed is reported, and
// the parser's error, which names the file and the line, is thrown.
template <class Tree> void readInfoFile(const std::string &file, Tree &tree)
{
    namespace pt = boost::property_tree;
    try {
        std::ifstream in(file);
        if (!in)
            BOOST_PROPERTY_TREE_THROW(pt::info_parser_error("cannot be opened", file, 0));
        pt::info_parser::read_info_internal(in, tree, file, 0);
    } catch (const pt::info_parser_error &error) {
        if (error.message() != "unmatched {") {
            reportConfigFileError(error.filename(), error.line(), error.message());
            throw;
        }
        // Found at the end of the file the parser was reading, which may be
        // one that this file includes.
        const std::string name = error.filename();
        std::vector<unsigned long> opened;
        {
            std::ifstream again(name);
            opened = openBlockLines(again);
        }
        const unsigned long last = lastLineOf(name, error.line());
        const std::string what = openBlocksText(opened);
        reportConfigFileError(name, last, what);
        BOOST_PROPERTY_TREE_THROW(pt::info_parser_error(what, name, last));
    }
}

} // namespace qv

#endif
