#ifndef CAPFILE_CAPFILELOADDATA_H
#define CAPFILE_CAPFILELOADDATA_H

#include <string>
#include <vector>

namespace card::util::capfile
{

// The Load File Data Block of a package, with the manifest kept beside it.
class CapFileLoadData
{
public:
    CapFileLoadData() = default;
    CapFileLoadData(const CapFileLoadData &) = default;
    CapFileLoadData &operator=(const CapFileLoadData &) = default;
    virtual ~CapFileLoadData() = default;

    const std::vector<unsigned char> &GetLoadFileData() const { return loadFileData_; }
    const std::vector<unsigned char> &GetManifest() const { return manifest_; }
    // No build fills it.
    const std::string &GetText() const { return text_; }

    void Clear()
    {
        loadFileData_.clear();
        manifest_.clear();
        text_.clear();
    }

private:
    friend class LoadDataBuilder;

    std::vector<unsigned char> loadFileData_;
    std::vector<unsigned char> manifest_;
    std::string text_;
};

} // namespace card::util::capfile

#endif
