#include "doctor/files_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/private_path.h"
#include "core/unique_fd.h"
#include "doctor/doctor_settings.h"
#include "doctor/words.h"

namespace qv::doctor {
namespace {

std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file that is already there, opened as the agent opens it (for writing, not through a
// symlink) and judged by the agent's own rule; nothing is changed. "" when the agent may use it.
std::string existing_file_problem(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return "";
        return errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    }
    const char* problem = foreign_file_problem(fd.get());
    return problem ? problem : "";
}

}  // namespace

PlaceFinding check_place(const std::string& path, bool secret, int dirs_made) {
    using S = PlaceFinding::State;
    PlaceFinding p;
    p.path = path;
    p.dir = parent_of(path);
    struct stat st {};
    if (::stat(p.dir.c_str(), &st) != 0) {
        const int missing = errno;
        p.state = S::NotWritable;
        if (missing != ENOENT || dirs_made == 0) {
            p.detail = std::strerror(missing);
            return p;
        }
        // The agent makes the last directories itself; the first one that is there must let it.
        std::string above = parent_of(p.dir);
        for (int made = 1; made < dirs_made && ::access(above.c_str(), F_OK) != 0 && errno == ENOENT; ++made)
            above = parent_of(above);
        if (::access(above.c_str(), W_OK) == 0) {
            p.state = S::WillBeCreated;
            return p;
        }
        p.detail = above + ": " + std::strerror(errno);
        return p;
    }
    if (!S_ISDIR(st.st_mode)) {
        p.state = S::NotWritable;
        p.detail = std::strerror(ENOTDIR);
        return p;
    }
    if (::access(p.dir.c_str(), W_OK) != 0) {
        p.state = S::NotWritable;
        p.detail = std::strerror(errno);
        return p;
    }
    if (const std::string problem = existing_file_problem(p.path); !problem.empty()) {
        p.state = S::NotWritable;
        p.detail = p.path + ": " + problem;
        return p;
    }
    const mode_t open_bits = secret ? 077 : 022;
    const bool sticky_shared = (st.st_mode & S_ISVTX) != 0;  // /tmp: others make files there too
    if (st.st_uid != ::geteuid() || (st.st_mode & open_bits) != 0 || sticky_shared) {
        p.state = S::OpenToOthers;
        return p;
    }
    p.state = S::Private;
    return p;
}

FilesFinding check_files(const FilesCheckSetup& setup) {
    FilesFinding f;
    f.log = check_place(setup.log_path, false, setup.log_dirs_made);
    f.token = check_place(setup.token_path, true);
    return f;
}

FilesFinding FilesFinding::run(const CheckInputs& in, const Report&) {
    return check_files({in.doctor.log_path, in.doctor.token_path, in.doctor.log_dirs_made});
}

Verdict FilesFinding::verdict() const {
    for (const PlaceFinding* p : {&log, &token})
        if (p->state == PlaceFinding::State::NotWritable || p->state == PlaceFinding::State::OpenToOthers)
            return Verdict::Warn;
    return Verdict::Ok;
}

nlohmann::json FilesFinding::facts() const { return {{"log", log.path}, {"restore_token", token.path}}; }

// ---- What the report says

using namespace words;

namespace {

std::string place_state(const PlaceFinding& p, Lang l) {
    switch (p.state) {
        case PlaceFinding::State::Private:
            return T(l, "writable, private", std::string("запись есть, другим закрыт"));
        case PlaceFinding::State::WillBeCreated:
            return T(l, "will be created", "будет создан");
        case PlaceFinding::State::NotWritable:
            return T(l, "cannot be written", "запись невозможна") + " (" + clean(p.detail) + ")";
        case PlaceFinding::State::OpenToOthers:
            return T(l, "its directory " + clean(p.dir) + " is open to other users",
                     "его каталог " + clean(p.dir) + " открыт другим пользователям");
    }
    return {};
}

std::string files_found(const FilesFinding& f, Lang l) {
    return T(l, "log ", "лог ") + clean(f.log.path) + ": " + place_state(f.log, l) + "; " +
           T(l, "screen-sharing permission ", "разрешение на" + std::string(kNb) + "показ экрана ") +
           clean(f.token.path) + ": " + place_state(f.token, l);
}

std::string files_fix(const FilesFinding& f, Lang l) {
    std::string out;
    auto add = [&](const std::string& text) { out += (out.empty() ? "" : " ") + text; };
    if (f.log.state == PlaceFinding::State::NotWritable)
        add(T(l,
              "Give the log a writable place with QV_LOG_FILE or XDG_STATE_HOME (without one the screen runs "
              "without a log).",
              std::string("Дайте логу место с") + kNb +
                  "правом записи через QV_LOG_FILE или XDG_STATE_HOME (иначе экран работает без" + kNb +
                  "лога)."));
    if (f.token.state == PlaceFinding::State::NotWritable)
        add(T(l,
              "Make " + clean(f.token.dir) +
                  " writable, or every session asks for the screen-sharing permission again.",
              "Разрешите запись в" + std::string(kNb) + clean(f.token.dir) +
                  ", иначе каждая сессия снова спросит разрешение на" + kNb + "показ экрана."));
    for (const PlaceFinding* p : {&f.log, &f.token})
        if (p->state == PlaceFinding::State::OpenToOthers) add("chmod 700 " + clean(p->dir));
    return out;
}

}  // namespace

std::string FilesFinding::name(Lang l) { return T(l, "Files", "Файлы"); }
std::string FilesFinding::found(Lang l) const { return files_found(*this, l); }
std::string FilesFinding::fix(Lang l) const { return files_fix(*this, l); }

}  // namespace qv::doctor
