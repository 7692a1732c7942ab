// The folders' include drawing, read from the sources: a folder includes only folders listed
// before it in the top-level CMakeLists.txt, and the wire layers tell their owners what happened
// instead of writing to the status Board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string source_dir() {
    const char* dir = std::getenv("QV_SOURCE_DIR");
    return dir ? dir : "";
}

// The folders in the order of `set(QV_FOLDERS ...)`, lowest first.
std::vector<std::string> folders_lowest_first(const std::string& root) {
    std::ifstream in(root + "/CMakeLists.txt");
    const std::regex line(R"(^set\(QV_FOLDERS ([a-z_ ]+)\))");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        std::istringstream words(m[1].str());
        std::vector<std::string> folders;
        for (std::string w; words >> w;) folders.push_back(w);
        return folders;
    }
    return {};
}

struct Include {
    std::string file;    // relative to the source tree
    std::string target;  // "status/board.h"
};

std::vector<Include> includes_in(const std::string& root, const std::string& folder) {
    std::vector<Include> found;
    const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    if (!fs::is_directory(root + "/" + folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root + "/" + folder)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".in")) continue;
        std::ifstream in(entry.path());
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_search(text, m, include))
                found.push_back({fs::relative(entry.path(), root).string(), m[1].str()});
        }
    }
    return found;
}

std::string folder_of(const std::string& target) { return target.substr(0, target.find('/')); }

TEST(Layers, EveryFolderIncludesOnlyTheFoldersBelowIt) {
    const std::string root = source_dir();
    if (root.empty()) GTEST_SKIP() << "QV_SOURCE_DIR is not set: run through ctest";
    const std::vector<std::string> order = folders_lowest_first(root);
    ASSERT_GE(order.size(), 10u) << "no set(QV_FOLDERS ...) line in " << root << "/CMakeLists.txt";
    std::vector<std::string> upward;
    for (size_t level = 0; level < order.size(); ++level) {
        for (const Include& inc : includes_in(root, order[level])) {
            const auto at = std::find(order.begin(), order.end(), folder_of(inc.target));
            if (at != order.end() && size_t(at - order.begin()) > level)
                upward.push_back(inc.file + " includes " + inc.target);
        }
    }
    EXPECT_TRUE(upward.empty()) << testing::PrintToString(upward);
}

// Which files may include what, whatever the order says: the wire layers nothing of the status
// model (they report through a callback or a return value), the screen only its snapshots (the
// painter thread alone waits on the Board itself).
TEST(Layers, TheWireLayersAndTheScreenKeepOffTheBoard) {
    const std::string root = source_dir();
    if (root.empty()) GTEST_SKIP() << "QV_SOURCE_DIR is not set: run through ctest";
    struct Case {
        const char* folder;
        const char* forbidden;  // a prefix of the included path
        std::vector<std::string> allowed_in;
    } const kCases[] = {
        {"net", "status/", {}},
        {"control", "status/", {}},
        {"platform", "status/", {}},
        {"tui", "status/board.h", {"tui/screen_runner.h"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.folder);
        const std::vector<Include> all = includes_in(root, c.folder);
        ASSERT_FALSE(all.empty()) << "no sources under " << root << "/" << c.folder;
        std::vector<std::string> found;
        for (const Include& inc : all)
            if (inc.target.rfind(c.forbidden, 0) == 0 &&
                std::find(c.allowed_in.begin(), c.allowed_in.end(), inc.file) == c.allowed_in.end())
                found.push_back(inc.file + " includes " + inc.target);
        EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
    }
}

}  // namespace
}  // namespace qv
