#include "tests/audio/parity_vectors.h"

#include <sstream>

#include "tests/support/test_env.h"

namespace qv::test {
namespace {

bool from_hex(const std::string& hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return true;
}

}  // namespace

std::vector<ParityVector> load_parity_vectors(std::string& error) {
    const std::string path = source_dir() + "/tests/audio/fixtures/audio_parity_n4.txt";
    std::istringstream lines(read_file(path));
    std::vector<ParityVector> vectors;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ParityVector v;
        std::string hex;
        fields >> v.lengths;
        std::istringstream lens(v.lengths);
        bool ok = !v.lengths.empty();
        for (auto& d : v.data) {
            size_t len = 0;
            char comma = 0;
            ok = ok && (lens >> len) && (fields >> hex) && from_hex(hex, d) && d.size() == len;
            lens >> comma;
        }
        for (auto& r : v.repair) ok = ok && (fields >> hex) && from_hex(hex, r);
        if (!ok) {
            error = path + ": line " + std::to_string(number) + " is malformed";
            return {};
        }
        vectors.push_back(std::move(v));
    }
    if (vectors.empty()) error = "no vectors in " + path;
    return vectors;
}

}  // namespace qv::test
