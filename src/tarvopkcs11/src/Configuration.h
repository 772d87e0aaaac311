#ifndef TARVOPKCS11_CONFIGURATION_H
#define TARVOPKCS11_CONFIGURATION_H

#include <array>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pkcs11
{

// A configured file name as a full path: the empty name stays empty, an
// absolute path is kept, a plain file name is looked up in the library
// directory. A path that does not exist gives the empty text; so does one
// that is refused (a relative name that is no plain file name, or a file
// that others could have written), with an error line naming it.
std::string resolveFilePath(const std::string &libraryDirectory, const std::string &name);

// The module's settings, the "TARVOPKCS11.*" keys of "Quorvane.conf". One
// instance per process, loaded on first use and never changed afterwards;
// destroying it makes the next use read the file again.
class Configuration
{
    struct Key {
    };

public:
    // The instance, loaded on the first call. A file that is missing, cannot
    // be read, is no valid INFO text or lacks the AID or MECH node raises
    // P11Exception CKR_FUNCTION_FAILED and leaves no instance; the first
    // such failure of a file in the process is reported on the standard
    // error stream, naming the file and the line.
    static std::shared_ptr<const Configuration> instance();
    // Ends the instance, if there is one.
    static void destroyInstance();
    // For the child of fork(): forgets the inherited instance without
    // releasing it and gives the child a fresh lock.
    static void forgetAfterFork() noexcept;

    // Test seams: a configuration loaded from the given INFO text instead of
    // the file, outside the single instance; and how many loads have run.
    static std::shared_ptr<const Configuration> loadFromText(const std::string &text);
    static std::size_t loadCount();

    explicit Configuration(Key) {}
    Configuration(const Configuration &) = delete;
    Configuration &operator=(const Configuration &) = delete;
    ~Configuration() = default;

    // The DID name of secure-messaging key 0, 1 or 2; callers check the index.
    const std::string &getAuthName(std::size_t index) const { return authNames_[index]; }
    const std::string &getSdAid() const { return sdAid_; }
    const std::vector<std::string> &getAidList() const { return aidList_; }
    const std::vector<std::string> &getMechList() const { return mechList_; }
    bool getReloadAppletOnInitToken() const { return reloadAppletOnInitToken_; }
    const std::string &getCapFile() const { return capFile_; }
    const std::string &getKeyFile() const { return keyFile_; }

private:
    // Reads "Quorvane.conf" as found in the configuration search order.
    void loadData();
    // path: the file the tree was read from, named in the report of a
    // missing list; empty for a text.
    void loadTree(const boost::property_tree::iptree &tree, const std::string &path);

    std::array<std::string, 3> authNames_;
    std::string sdAid_;
    std::vector<std::string> aidList_;
    std::vector<std::string> mechList_;
    bool reloadAppletOnInitToken_ = false;
    std::string capFile_;
    std::string keyFile_;
};

} // namespace pkcs11

#endif
