#pragma once
// Which codec and which encoder backend the owner asked for (--codec, --encoder); the encoder
// turns them into its ladder.
#include <cstdint>

namespace qv {

// Software: libx264 for H.264, libx265 for HEVC.
enum class EncoderBackend : int32_t { Auto = 0, Nvenc = 1, Vaapi = 2, Software = 3 };
enum class VideoCodec : int32_t { H264 = 0, HEVC = 1, AV1 = 2 };

}  // namespace qv
