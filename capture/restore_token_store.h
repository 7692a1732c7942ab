#pragma once
// The portal's restore token on disk. The token lets a later session capture the screen without
// asking anyone, so it is kept like a credential: the file is 0600 in a 0700 directory, replaced
// in one rename so a reader never sees half a token, and its text is never logged.
#include <string>

namespace qv {

class RestoreTokenStore {
public:
    static constexpr size_t kMaxTokenBytes = 255;

    explicit RestoreTokenStore(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    // The saved token without trailing CR/LF; "" when there is none, or when the file holds
    // something that cannot go to the portal as text (not UTF-8, a NUL byte).
    std::string load() const;
    // Creates the directory (last component only, 0700), writes a temporary file (0600) beside
    // the token file and renames it over the old one. False when any step failed; the old
    // token, if any, is then left as it was.
    bool save(const std::string& token) const;

private:
    std::string path_;
};

}  // namespace qv
