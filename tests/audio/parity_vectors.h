#pragma once
// The golden 4+2 vectors in tests/audio/fixtures/audio_parity_n4.txt: four data packets and
// the two repair symbols (block ids 4 and 5) the launcher's decoder expects for them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct ParityVector {
    std::array<std::vector<uint8_t>, 4> data;
    std::array<std::vector<uint8_t>, 2> repair;
    std::string lengths;  // "len0,len1,len2,len3", for messages
};

// Empty (with `error`) when the file cannot be read or a line is malformed.
std::vector<ParityVector> load_parity_vectors(std::string& error);

}  // namespace qv::test
