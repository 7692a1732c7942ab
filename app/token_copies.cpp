#include "app/token_copies.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/secret_memory.h"

namespace qv {

void wipe_token_in_environment() {
    const size_t name_length = std::strlen(kTokenVariable);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        char* text = *entry;
        if (std::strncmp(text, kTokenVariable, name_length) != 0 || text[name_length] != '=') continue;
        char* value = text + name_length + 1;
        wipe_memory(value, std::strlen(value));
    }
    ::unsetenv(kTokenVariable);
}

void wipe_token_arguments(const std::vector<size_t>& at, int argc, char** argv,
                          std::vector<std::string>& args) {
    for (size_t i : at) {
        if (i < size_t(argc) && argv[i] != nullptr) wipe_memory(argv[i], std::strlen(argv[i]));
        if (i < args.size()) wipe_memory(args[i].data(), args[i].size());
    }
}

}  // namespace qv
