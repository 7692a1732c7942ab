#include "input/uinput_access.h"

#include <errno.h>
#include <unistd.h>

namespace qv {

UinputProbe probe_uinput(const std::string& path) {
    if (::access(path.c_str(), W_OK) == 0) return {UinputAccess::Writable, 0};
    const int error = errno;
    const bool missing = error == ENOENT || error == ENOTDIR;
    return {missing ? UinputAccess::Missing : UinputAccess::NotWritable, error};
}

}  // namespace qv
