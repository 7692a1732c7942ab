#pragma once
// What the capture of a session reads: the backend the owner asked for and the X display.
#include <string>

namespace qv {

struct CaptureSettings {
    std::string mode = "auto";  // --capture: auto | x11 | portal | synthetic
    std::string display;        // --display; empty: $DISPLAY
};

}  // namespace qv
