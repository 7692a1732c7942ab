#include <cstdio>

#include "app/build_info.h"

int main() {
    std::printf("%s\n", qv::build::version());
    return 0;
}
