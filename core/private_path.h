#pragma once
// Checks for files and directories the agent keeps private in places other local users can
// write too (/tmp, a shared state directory): whoever creates a path there first owns it.
#include <string>

namespace qv {

// A real directory (not a symlink) owned by this user with mode exactly 0700.
bool dir_is_private(const std::string& dir);
// Creates `dir` with mode 0700 when it is missing; true when it then is private.
bool make_private_dir(const std::string& dir);

// For a file just opened for writing: refuses one another user made first or that is linked
// elsewhere, and narrows the mode to 0600. nullptr when the file may be used, else why not.
const char* private_file_problem(int fd);
// The refusals of private_file_problem alone, for an open file, without changing it.
const char* foreign_file_problem(int fd);

}  // namespace qv
