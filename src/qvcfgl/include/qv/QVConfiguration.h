#ifndef QV_QVCONFIGURATION_H
#define QV_QVCONFIGURATION_H

#include <string>
#include <vector>

#include "qvcfgl_export.h"

namespace qv
{

// Where the system's files are, and the session-wide log switch.
//
// Folders come from the system properties: APPDATA (else $XDG_DATA_HOME,
// else ~/.local/share) holds Tarvo/Veldmark/conf and Tarvo/Veldmark/logs;
// TEMP (else TMP, else a private per-user folder) stands in when there is
// no application-data folder. Tests point these variables at folders of
// their own.
//
// The log switch lives in the shared-memory segment "Tarvo_Quorvane_<uid>".
// When the environment holds TARVO_QUORVANE_LOG_SEGMENT, its value replaces
// "Tarvo_Quorvane" in that name, so that tests never touch the real switch.
class QVCFGL_EXPORT QVConfiguration
{
public:
    QVConfiguration &operator=(const QVConfiguration &other);

    // Directory of libqvcfgl.so, fixed when the library is loaded.
    static std::string getLibraryLocationPath();
    // <library directory>/<name>.so when that exists, else "". Only plain
    // file names are accepted.
    static std::string getPluginFilePath(const std::string &name);
    // $TARVO_QUORVANE_INSTALL_PATH/conf, created when missing; "" without
    // the variable.
    static std::string getDefaultConfigPath();
    // The user's configuration directory; never created here.
    static std::string getUserConfigPath();
    // First existing <dir>/<name> in the library directory, the
    // installation's configuration directory, then the user's configuration
    // directory; "" when none. A file writable by group or others, or owned
    // by anyone but root or the calling user, is passed over: it is named
    // with what makes it unsafe in the log and, once per process, on the
    // standard error stream.
    static std::string getConfigFilePath(const std::string &name);
    // The same; the paths of the files passed over are added to passedOver.
    static std::string getConfigFilePath(const std::string &name, std::vector<std::string> &passedOver);

    // The per-user log file; while tracing is on, it and its folder are
    // created when missing.
    static std::string getLogFilePath();
    // Whether tracing is on. errno is left as the caller had it.
    static bool getLogStatus();
    // Switches tracing for every process of the user and records the state
    // in STATUSLOG; true when the state file was written (or, when the state
    // was already as wanted, the argument itself).
    static bool setLogStatus(bool on);
};

} // namespace qv

#endif
