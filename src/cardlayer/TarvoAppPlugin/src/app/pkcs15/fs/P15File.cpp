#include "app/pkcs15/fs/P15File.h"

namespace app
{
namespace pkcs15
{
namespace fs
{

P15File::P15File(int type) : fileType(type) {}

P15File::~P15File() = default;

} // namespace fs
} // namespace pkcs15
} // namespace app
