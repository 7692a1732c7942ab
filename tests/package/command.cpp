#include "tests/package/command.h"

#include <cstdio>
#include <sstream>

#include "tests/support/test_env.h"

namespace qv::test {

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::seconds limit) {
    TempDir dir;
    ChildProcess child;
    CommandResult r;
    if (!child.start(argv, env, dir.file("out"), dir.file("err"))) return r;
    r.exit_code = child.wait_exit(limit);
    child.stop();
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool install_into(const std::string& prefix, std::string& why) {
    const CommandResult r =
        run_command({"cmake", "--install", binary_dir(), "--prefix", prefix}, {}, std::chrono::seconds(120));
    why = r.out + r.err;
    return r.exit_code == 0;
}

}  // namespace qv::test
