// The documentation as an installed PC has it: the pages under /usr/share/doc/quovia-agent, their
// links, the unit's Documentation= and what the owner's pages tell the owner to run or open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/package/command.h"
#include "tests/support/test_env.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocDir = "share/doc/quovia-agent";

// A heading's anchor as the pages' renderers make it: lower case, spaces to '-', punctuation
// dropped (ASCII, and the dashes, arrows and signs of U+2000..U+2FFF), other letters kept.
std::string heading_anchor(const std::string& heading) {
    std::string anchor;
    for (size_t i = 0; i < heading.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(heading[i]);
        if (c == 0xE2 && i + 2 < heading.size()) {  // U+2000..U+2FFF: three bytes starting E2
            i += 2;
            continue;
        }
        if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_')
            anchor += static_cast<char>(std::tolower(c));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

// A page's text without its fenced code blocks and code spans: neither holds links or headings.
std::string prose_of(const std::string& page) {
    std::string out;
    bool in_fence = false;
    for (const std::string& line : lines_of(page)) {
        if (line.rfind("```", 0) == 0) {
            in_fence = !in_fence;
            out += '\n';
            continue;
        }
        out += in_fence ? std::string() : std::regex_replace(line, std::regex("`[^`]*`"), "``");
        out += '\n';
    }
    return out;
}

std::set<std::string> anchors_of(const std::string& page) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    static const std::regex kHeading(R"(^#{1,6}\s+(.*?)\s*#*\s*$)");
    bool in_fence = false;
    for (const std::string& line : lines_of(page)) {
        if (line.rfind("```", 0) == 0) in_fence = !in_fence;
        std::smatch m;
        if (in_fence || !std::regex_match(line, m, kHeading)) continue;
        const std::string base = heading_anchor(m[1]);
        const int n = seen[base]++;  // a repeated heading gets -1, -2, ...
        anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
    }
    return anchors;
}

struct Link {
    std::string page;  // relative to the documentation root
    int line;
    std::string target;
};

std::vector<Link> links_of(const std::string& page_name, const std::string& page) {
    std::vector<Link> links;
    const std::string prose = prose_of(page);
    static const std::regex kInline(R"(\]\(([^)\s]+)(?:\s+"[^"]*")?\))");
    static const std::regex kReference(R"((?:^|\n)\s*\[[^\]]+\]:\s*(\S+))");
    for (const std::regex* form : {&kInline, &kReference}) {
        for (std::sregex_iterator it(prose.begin(), prose.end(), *form), end; it != end; ++it) {
            const auto at = prose.begin() + it->position(1);
            links.push_back({page_name, 1 + int(std::count(prose.begin(), at, '\n')), (*it)[1]});
        }
    }
    return links;
}

// Every problem with the links of the pages under `root`: a page that is not there (also one
// outside `root`, which the package cannot have), a heading that the page does not have.
std::vector<std::string> dead_links(const std::string& root, size_t& checked) {
    std::vector<std::string> dead;
    checked = 0;
    const fs::path base = fs::weakly_canonical(root);
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
        const std::string name = entry.path().lexically_relative(base).string();
        for (const Link& link : links_of(name, read_file(entry.path().string()))) {
            if (std::regex_search(link.target, std::regex("^[a-zA-Z][a-zA-Z0-9+.-]*:")))
                continue;  // http:, mailto:
            ++checked;
            const std::string where = link.page + ":" + std::to_string(link.line) + ": " + link.target;
            const size_t hash = link.target.find('#');
            const std::string file = link.target.substr(0, hash);
            const fs::path to =
                file.empty() ? entry.path() : (entry.path().parent_path() / file).lexically_normal();
            const std::string inside = to.lexically_relative(base).string();
            if (inside.empty() || inside.rfind("..", 0) == 0) {
                dead.push_back(where + " (outside the installed documentation)");
                continue;
            }
            if (!fs::is_regular_file(to) && !fs::is_directory(to)) {
                dead.push_back(where + " (no " + inside + ")");
                continue;
            }
            if (hash == std::string::npos || to.extension() != ".md") continue;
            const std::string anchor = link.target.substr(hash + 1);
            if (!anchors_of(read_file(to.string())).count(anchor))
                dead.push_back(where + " (" + inside + " has no heading #" + anchor + ")");
        }
    }
    return dead;
}

void write_page(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The check itself, on small trees of pages: each fault a reader would meet is found, and a
// tree without one passes.
TEST(DocLinks, TheCheckFindsEveryLinkThatLeadsNowhere) {
    struct Page {
        const char* path;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<Page> pages;
        std::vector<std::string> dead;  // each a part of one problem line, in the order found
    };
    const Case kCases[] = {
        {"links that work",
         {{"README.md",
           "See [the guide](docs/guide.md#the-command-line), [ports](docs/guide.md#ports-and-more).\n"
           "Also [the site](https://example.org/x) and [here](#set-up).\n## Set-up\n"},
          {"docs/guide.md",
           "# Guide\nBack to [the README](../README.md).\n## The command line\n"
           "## Ports, and more!\n"}},
         {}},
        {"a page that was not installed",
         {{"README.md", "Read [development](docs/development.md).\n"}, {"docs/guide.md", "# Guide\n"}},
         {"README.md:1: docs/development.md (no docs/development.md)"}},
        {"a link relative to the wrong folder",
         {{"README.md", "# R\n"},
          {"docs/changes.md", "See\n[platform mode](docs/platform.md).\n"},
          {"docs/platform.md", "# P\n"}},
         {"docs/changes.md:2: docs/platform.md (no docs/docs/platform.md)"}},
        {"a heading that is not there",
         {{"README.md", "[x](docs/guide.md#environment)\n"}, {"docs/guide.md", "## Environment variables\n"}},
         {"docs/guide.md has no heading #environment"}},
        {"a link out of the documentation (the source tree is not installed)",
         {{"README.md", "[peer](../tests/peers/backend.py)\n"}},
         {"outside the installed documentation"}},
        {"the second of two headings of one name",
         {{"README.md", "[a](#options-1) [b](#options-2)\n## Options\n## Options\n"}},
         {"README.md has no heading #options-2"}},
        {"links in code are not links",
         {{"README.md", "```\n[x](nowhere.md)\n```\nand `[y](nowhere.md)`\n"}},
         {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const Page& p : c.pages) write_page(dir.file(p.path), p.text);
        size_t checked = 0;
        const std::vector<std::string> dead = dead_links(dir.path(), checked);
        ASSERT_EQ(dead.size(), c.dead.size()) << ::testing::PrintToString(dead);
        for (size_t i = 0; i < dead.size(); ++i)
            EXPECT_NE(dead[i].find(c.dead[i]), std::string::npos) << dead[i];
    }
}

class InstalledDocs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(install_into(dir_.file("usr"), why)) << why;
        docs_ = dir_.file("usr/") + kDocDir;
    }
    // /usr/... as installed under the test's prefix.
    std::string installed(const std::string& usr_path) const { return dir_.file("usr") + usr_path.substr(4); }

    TempDir dir_;
    std::string docs_;
};

// The pages an owner is sent to are on the PC, and no link of any installed page leads nowhere.
TEST_F(InstalledDocs, EveryLinkLeadsToAnInstalledPageAndHeading) {
    for (const char* page : {"README.md", "docs/owner-guide.md", "docs/platform-mode.md", "copyright"}) {
        struct stat st {};
        EXPECT_EQ(stat((docs_ + "/" + page).c_str(), &st), 0) << page << " is not installed in " << kDocDir;
    }
    size_t checked = 0;
    const std::vector<std::string> dead = dead_links(docs_, checked);
    EXPECT_TRUE(dead.empty()) << "links that lead nowhere on the PC:\n" << ::testing::PrintToString(dead);
    EXPECT_GE(checked, 8u) << "the README alone links the pages of docs/ eight times";
}

// systemctl status shows Documentation= as the service's docs: each one is an installed page.
TEST_F(InstalledDocs, TheUnitsDocumentationIsInstalled) {
    const std::string unit = read_file(installed("/usr/lib/systemd/user/quovia-agent.service"));
    ASSERT_FALSE(unit.empty());
    std::vector<std::string> uris;
    for (const std::string& line : lines_of(unit)) {
        if (line.rfind("Documentation=", 0) != 0) continue;
        std::istringstream words(line.substr(line.find('=') + 1));
        for (std::string uri; words >> uri;) uris.push_back(uri);
    }
    ASSERT_FALSE(uris.empty()) << unit;
    bool guide = false;
    for (const std::string& uri : uris) {
        ASSERT_EQ(uri.rfind("file:///usr/", 0), 0u) << uri << ": not a page of the package";
        const std::string path = uri.substr(7);
        struct stat st {};
        EXPECT_EQ(stat(installed(path).c_str(), &st), 0) << uri << " is not installed";
        guide = guide || path == std::string("/usr/") + kDocDir + "/docs/owner-guide.md";
    }
    EXPECT_TRUE(guide) << "the owner's guide is the service's documentation: "
                       << ::testing::PrintToString(uris);
}

// What the owner's pages name on the PC is there: every path of the package they name is
// installed, and the owner's guide sends the owner to no file of the source tree, which the PC
// does not have.
TEST_F(InstalledDocs, TheOwnersPagesNameOnlyWhatThePackageInstalls) {
    static const std::regex kPackagePath(R"(/usr/[A-Za-z0-9_./-]*(quovia|qv-)[A-Za-z0-9_./-]*)");
    static const std::regex kTreePath(
        R"((^|[\s`(])((scripts|tools|tests|packaging|build[a-z-]*)/[A-Za-z0-9_./-]*))");
    struct Page {
        const char* name;
        bool tree_paths_allowed;  // the README is also the source tree's front page
    };
    const Page kPages[] = {{"README.md", true}, {"docs/owner-guide.md", false}};
    for (const Page& p : kPages) {
        SCOPED_TRACE(p.name);
        const std::string text = read_file(docs_ + "/" + p.name);
        ASSERT_FALSE(text.empty());
        int named = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), kPackagePath), end; it != end; ++it) {
            std::string path = (*it)[0];
            while (!path.empty() && (path.back() == '.' || path.back() == ',')) path.pop_back();
            struct stat st {};
            EXPECT_EQ(stat(installed(path).c_str(), &st), 0)
                << p.name << " names " << path << ", not installed";
            ++named;
        }
        EXPECT_GT(named, 0) << p.name << " names no file of the package";
        if (p.tree_paths_allowed) continue;
        for (std::sregex_iterator it(text.begin(), text.end(), kTreePath), end; it != end; ++it)
            ADD_FAILURE() << p.name << " names " << (*it)[2]
                          << ", a file of the source tree the package does not have";
    }
}

}  // namespace
}  // namespace qv::test
