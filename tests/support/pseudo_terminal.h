#pragma once
// A pseudo-terminal in raw mode of a given size: a program writes to `terminal` as to a real
// one (isatty, TIOCGWINSZ), the reader plays the terminal emulator on `master`. Header-only, so
// that the benchmarks can use it without the test libraries.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstdint>

#include "core/unique_fd.h"

namespace qv::test {

struct PseudoTerminal {
    UniqueFd master;
    UniqueFd terminal;

    bool open(int cols, int rows) {
        master.reset(posix_openpt(O_RDWR | O_NOCTTY));
        if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) return false;
        terminal.reset(::open(ptsname(master.get()), O_RDWR | O_NOCTTY));
        if (!terminal) return false;
        termios t{};
        tcgetattr(terminal.get(), &t);
        cfmakeraw(&t);  // bytes pass unchanged (no newline translation)
        tcsetattr(terminal.get(), TCSANOW, &t);
        return resize(cols, rows);
    }
    // As a terminal emulator does when its window changes: the program sees the new size.
    bool resize(int cols, int rows) {
        winsize ws{};
        ws.ws_col = uint16_t(cols);
        ws.ws_row = uint16_t(rows);
        return ioctl(master.get(), TIOCSWINSZ, &ws) == 0;
    }
};

}  // namespace qv::test
