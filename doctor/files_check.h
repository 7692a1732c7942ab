#pragma once
// Files: the log's directory and the portal permission's directory can be written, and are
// open to nobody else (the token is a credential; the log holds what sessions did).
#include <string>

#include "doctor/check.h"

namespace qv::doctor {

struct PlaceFinding {
    std::string path;  // the file
    std::string dir;   // its directory
    enum class State : uint8_t {
        Private,        // the directory is ours, writable, and open to nobody else
        WillBeCreated,  // missing, and its parent lets us create it
        NotWritable,    // detail: why
        OpenToOthers,   // others may write (log) or read (token) the directory
    };
    State state = State::Private;
    std::string detail;
};
struct FilesFinding {
    PlaceFinding log;
    PlaceFinding token;

    static constexpr const char* kKey = "files";
    static std::string name(Lang l);
    static FilesFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

struct FilesCheckSetup {
    std::string log_path;    // where the agent would log
    std::string token_path;  // the portal's restore token
    int log_dirs_made = 1;   // missing directories at the end of log_path the agent makes itself
};

FilesFinding check_files(const FilesCheckSetup& setup);

// One place: `path` in its directory. Others may not write the directory of either file; the
// token's must be closed to them entirely (mode 0700), as the agent makes it. Up to `dirs_made`
// missing directories at the end of the path are made by the agent (the token's one, the
// state directory's up to three): the first one that is there must let it.
PlaceFinding check_place(const std::string& path, bool secret, int dirs_made = 1);

}  // namespace qv::doctor
