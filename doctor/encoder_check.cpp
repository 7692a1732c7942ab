#include "doctor/encoder_check.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "doctor/doctor_settings.h"
#include "doctor/report.h"
#include "doctor/words.h"
#include "encode/video_encoder.h"

namespace qv::doctor {
namespace {

constexpr size_t kDistinctPictures = 4;  // cycled; each differs from the next everywhere
constexpr StreamSize kStandardSizes[] = {{1920, 1080, 0}, {1600, 900, 0}, {1280, 720, 0}};
constexpr uint32_t kFallbackRates[] = {60, 30};

std::span<const EncoderLadderEntry> ladder_for(const EncoderCheckSetup& setup) {
    if (!setup.seams.ladder.empty()) return setup.seams.ladder;
    if (setup.codec == VideoCodec::HEVC) return kHevcLadder;
    return kH264Ladder;
}

const char* requested_name(EncoderBackend b) {
    switch (b) {
        case EncoderBackend::Nvenc:
            return "nvenc";
        case EncoderBackend::Vaapi:
            return "vaapi";
        case EncoderBackend::Software:
            return "x264";
        case EncoderBackend::Auto:
            break;
    }
    return "auto";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What the session would ask for: the offered size and rate (a size without a rate is no offer).
StreamSize offered_of(const EncoderCheckSetup& setup) {
    const StreamSize& o = setup.offered;
    return o.width > 0 && o.height > 0 && o.fps > 0 ? o : StreamSize{1920, 1080, 60};
}

EncoderSettings settings_for(const EncoderCheckSetup& setup, EncoderBackend backend, const StreamSize& size) {
    EncoderSettings s;
    s.codec = uint32_t(setup.codec);
    s.backend = uint32_t(backend);
    s.width = size.width;
    s.height = size.height;
    s.fps = size.fps;
    s.bitrate_kbps = setup.bitrate_kbps;
    s.rate_control = uint32_t(setup.rate_control);
    return s;
}

// One rung alone, as a session would have it: only this entry of the ladder.
bool open_rung(VideoEncoder& encoder, const EncoderCheckSetup& setup, size_t rung, const StreamSize& size) {
    const EncoderLadderEntry entry = ladder_for(setup)[rung];
    EncoderSeams seams = setup.seams;
    // The fault sees the rung's place in the whole ladder, as in a session.
    if (seams.picture_fault)
        seams.picture_fault = [fault = seams.picture_fault, rung](const EncoderSeams::Picture& p) {
            return fault({rung, p.encoder, p.number});
        };
    seams.ladder = {entry};
    encoder.set_seams(std::move(seams));
    return encoder.init(settings_for(setup, entry.backend, size));
}

// Colour bars that move a few pixels each picture, under noise that is new in every picture.
std::vector<std::vector<uint8_t>> moving_pictures(const StreamSize& size) {
    std::vector<std::vector<uint8_t>> pictures(kDistinctPictures);
    uint32_t noise = 0x9e3779b9u;
    for (size_t n = 0; n < pictures.size(); ++n) {
        std::vector<uint8_t>& p = pictures[n];
        p.resize(size_t(size.width) * size.height * 4);
        for (uint32_t y = 0; y < size.height; ++y) {
            for (uint32_t x = 0; x < size.width; ++x) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                const uint32_t bar = ((x + uint32_t(n) * 24) / 240) % 8;
                uint8_t* px = &p[(size_t(y) * size.width + x) * 4];
                const int grain = int(noise & 31) - 16;
                px[0] = uint8_t(std::clamp(int((bar & 1) ? 200 : 40) + grain, 0, 255));
                px[1] = uint8_t(
                    std::clamp(int((bar & 2) ? 200 : 40) + int(y * 64 / size.height) + grain, 0, 255));
                px[2] = uint8_t(std::clamp(int((bar & 4) ? 200 : 40) + grain, 0, 255));
                px[3] = 255;
            }
        }
    }
    return pictures;
}

struct Run {
    bool ok = false;
    uint64_t frames = 0;
    double seconds = 0;
    double ms_per_frame = 0;
    std::string failure;
};

// Pictures (of `picture_size`) back to back for `seconds`, at least `at_least` of them: how long
// one takes on average.
Run encode_for(VideoEncoder& encoder, const std::vector<std::vector<uint8_t>>& pictures,
               const StreamSize& picture_size, double seconds, uint64_t at_least = 1) {
    Run run;
    EncodedFrame out;
    const int64_t start = monotonic_us();
    const int64_t end = start + int64_t(seconds * 1e6);
    while (monotonic_us() < end || run.frames < at_least) {
        out.data.clear();
        const auto& picture = pictures[run.frames % pictures.size()];
        if (!encoder.encode_bgra(picture, picture_size.width, picture_size.height, uint64_t(monotonic_us()),
                                 out)) {
            run.failure = encoder.encode_failure();
            return run;
        }
        ++run.frames;
    }
    run.seconds = double(monotonic_us() - start) / 1e6;
    run.ms_per_frame = run.seconds * 1000.0 / double(run.frames);
    run.ok = true;
    return run;
}

Run measure(const EncoderCheckSetup& setup, size_t rung, const StreamSize& size,
            const std::vector<std::vector<uint8_t>>& pictures, const StreamSize& picture_size,
            double seconds) {
    VideoEncoder encoder;
    if (rung >= ladder_for(setup).size() || !open_rung(encoder, setup, rung, size)) return {};
    Run run = encode_for(encoder, pictures, picture_size, seconds);
    encoder.shutdown();
    return run;
}

}  // namespace

bool holds_rate(double ms_per_frame, uint32_t fps) { return fps > 0 && ms_per_frame <= 0.9 * 1000.0 / fps; }

EncoderLadderFinding check_encoder_ladder(const EncoderCheckSetup& setup) {
    EncoderLadderFinding f;
    f.codec = setup.codec == VideoCodec::HEVC ? "hevc" : "h264";
    f.requested = requested_name(setup.requested);
    f.nvidia_present = exists(setup.nvidia_device);
    const StreamSize size = offered_of(setup);
    std::vector<std::vector<uint8_t>> pictures;
    const auto ladder = ladder_for(setup);
    for (size_t i = 0; i < ladder.size(); ++i) {
        const EncoderLadderEntry& entry = ladder[i];
        EncoderRung rung;
        rung.name = entry.name;
        rung.backend = entry.backend;
        const std::string device = entry.backend == EncoderBackend::Nvenc   ? setup.nvidia_device
                                   : entry.backend == EncoderBackend::Vaapi ? setup.render_node
                                                                            : std::string();
        if (setup.requested != EncoderBackend::Auto && setup.requested != entry.backend) {
            rung.state = EncoderRung::State::NotTried;
        } else if (!device.empty() && !exists(device)) {
            // Without its device a hardware encoder cannot open; no driver library is loaded for it.
            rung.state = EncoderRung::State::NoDevice;
            rung.failure = {EncoderOpenFailure::Kind::NoDevice, device};
        } else {
            VideoEncoder encoder;
            if (!open_rung(encoder, setup, i, size)) {
                rung.state = EncoderRung::State::Failed;
                rung.failure = encoder.open_failure();
            } else {
                // Opening is not encoding: a hardware encoder may open and refuse every picture.
                if (pictures.empty()) pictures = moving_pictures(size);
                const Run probe = encode_for(encoder, pictures, size, 0, setup.probe_pictures);
                rung.state = probe.ok ? EncoderRung::State::Opened : EncoderRung::State::EncodeFailed;
                if (!probe.ok) rung.failure = {EncoderOpenFailure::Kind::Refused, probe.failure};
            }
            encoder.shutdown();
        }
        f.rungs.push_back(std::move(rung));
    }
    return f;
}

EncoderSpeedFinding check_encoder_speed(const EncoderCheckSetup& setup, const EncoderLadderFinding& ladder) {
    EncoderSpeedFinding f;
    f.tested = offered_of(setup);
    f.smallest = smallest_fallback(f.tested);
    const auto chosen = ladder.chosen();
    if (!chosen) return f;
    f.encoder = ladder.rungs[*chosen].name;
    const auto pictures = moving_pictures(f.tested);
    const Run full = measure(setup, *chosen, f.tested, pictures, f.tested, setup.speed_seconds);
    if (!full.ok) {
        f.failure = full.failure.empty() ? std::string("it did not open again") : full.failure;
        return f;
    }
    f.ran = true;
    f.frames = full.frames;
    f.seconds = full.seconds;
    f.ms_per_frame = full.ms_per_frame;
    f.frames_per_second = 1000.0 / full.ms_per_frame;
    f.holds = holds_rate(full.ms_per_frame, f.tested.fps);
    if (f.holds) return f;
    const auto fallback = fallback_that_holds(f.tested, full.ms_per_frame, [&](const StreamSize& size) {
        const Run run = measure(setup, *chosen, size, pictures, f.tested, setup.fallback_seconds);
        return run.ok ? run.ms_per_frame : -1.0;
    });
    if (fallback) {
        f.best = fallback->size;
        f.best_ms_per_frame = fallback->ms_per_frame;
    }
    return f;
}

namespace {

std::vector<uint32_t> rates_from(uint32_t offered) {
    std::vector<uint32_t> rates = {offered};
    for (uint32_t r : kFallbackRates)
        if (r < offered) rates.push_back(r);
    return rates;
}

std::vector<StreamSize> sizes_from(const StreamSize& offered) {
    std::vector<StreamSize> sizes = {{offered.width, offered.height, 0}};
    const uint64_t area = uint64_t(offered.width) * offered.height;
    for (const StreamSize& s : kStandardSizes)
        if (uint64_t(s.width) * s.height < area) sizes.push_back(s);
    return sizes;
}

}  // namespace

std::optional<Fallback> fallback_that_holds(const StreamSize& offered, double ms_offered,
                                            const std::function<double(const StreamSize&)>& measure) {
    std::vector<std::pair<StreamSize, double>> measured;  // each size once
    auto ms_of = [&](const StreamSize& size) {
        if (size.width == offered.width && size.height == offered.height) return ms_offered;
        for (const auto& [s, ms] : measured)
            if (s.width == size.width && s.height == size.height) return ms;
        const double ms = measure(size);
        measured.push_back({size, ms});
        return ms;
    };
    const std::vector<StreamSize> sizes = sizes_from(offered);
    for (uint32_t rate : rates_from(offered.fps)) {
        for (const StreamSize& s : sizes) {
            if (rate == offered.fps && s.width == offered.width && s.height == offered.height) continue;
            const StreamSize candidate{s.width, s.height, rate};
            const double ms = ms_of(candidate);
            if (ms > 0 && holds_rate(ms, rate)) return Fallback{candidate, ms};
        }
    }
    return std::nullopt;
}

StreamSize smallest_fallback(const StreamSize& offered) {
    const StreamSize size = sizes_from(offered).back();
    return {size.width, size.height, rates_from(offered.fps).back()};
}

// ---- How the doctor runs them

namespace {

EncoderCheckSetup encoder_setup(const CheckInputs& in) {
    EncoderCheckSetup setup;
    setup.codec = in.doctor.codec;
    setup.requested = in.session.encoder;
    setup.rate_control = in.session.rate_control;
    setup.bitrate_kbps = in.doctor.bitrate_kbps;
    setup.offered = {in.platform.max_width, in.platform.max_height, in.platform.max_fps};
    return setup;
}

}  // namespace

EncoderLadderFinding EncoderLadderFinding::run(const CheckInputs& in, const Report&) {
    return check_encoder_ladder(encoder_setup(in));
}

EncoderSpeedFinding EncoderSpeedFinding::run(const CheckInputs& in, const Report& so_far) {
    const EncoderLadderFinding none;  // without the Encoders check nothing opened
    const EncoderLadderFinding* ladder = &none;
    for (const CheckResult& c : so_far.checks)
        if (const auto* f = std::get_if<EncoderLadderFinding>(&c.finding)) ladder = f;
    return check_encoder_speed(encoder_setup(in), *ladder);
}

std::optional<size_t> EncoderLadderFinding::chosen() const {
    for (size_t i = 0; i < rungs.size(); ++i)
        if (rungs[i].state == EncoderRung::State::Opened) return i;
    return std::nullopt;
}

Verdict EncoderLadderFinding::verdict() const {
    if (!chosen()) return Verdict::Fail;
    // An NVIDIA driver is there and NVENC did not open, or a GPU encoder opened and could not
    // encode: the CPU does work the card should do.
    for (const EncoderRung& r : rungs) {
        if (nvidia_present && r.backend == EncoderBackend::Nvenc && r.state == EncoderRung::State::Failed)
            return Verdict::Warn;
        if (r.state == EncoderRung::State::EncodeFailed) return Verdict::Warn;
    }
    return Verdict::Ok;
}

Verdict EncoderSpeedFinding::verdict() const { return ran && holds ? Verdict::Ok : Verdict::Warn; }

nlohmann::json EncoderLadderFinding::facts() const {
    nlohmann::json list = nlohmann::json::array();
    for (const EncoderRung& r : rungs)
        list.push_back({{"name", r.name},
                        {"opened", r.state == EncoderRung::State::Opened},
                        {"detail", r.failure.detail}});
    const auto rung = chosen();
    return {{"codec", codec}, {"rungs", list}, {"chosen", rung ? rungs[*rung].name : ""}};
}

nlohmann::json EncoderSpeedFinding::facts() const {
    nlohmann::json out = {{"ran", ran},
                          {"encoder", encoder},
                          {"width", tested.width},
                          {"height", tested.height},
                          {"fps", tested.fps},
                          {"frames", frames},
                          {"ms_per_frame", ms_per_frame},
                          {"frames_per_second", frames_per_second},
                          {"holds", holds}};
    if (best) out["best"] = {{"width", best->width}, {"height", best->height}, {"fps", best->fps}};
    return out;
}

// ---- What the report says

using namespace words;

namespace {

std::string size_rate(const StreamSize& s) { return size_text(s.width, s.height) + "@" + num(s.fps); }

std::string rung_label(const EncoderRung& r, Lang l) { return text::encoder_text(encoder_label(r.name), l); }

std::string rung_state(const EncoderRung& r, const EncoderLadderFinding& f, Lang l) {
    switch (r.state) {
        case EncoderRung::State::Opened:
            return T(l, "opens", "открывается");
        case EncoderRung::State::NotTried:
            return T(l, "not tried", std::string("не") + kNb + "пробовали") + " (--encoder " +
                   clean(f.requested) + ")";
        case EncoderRung::State::NoDevice:
            return T(l, "no device", "нет устройства") + " (" + clean(r.failure.detail) + ")";
        case EncoderRung::State::EncodeFailed:
            return T(l, "opens but fails its first pictures",
                     std::string("открывается, но") + kNb + "не" + kNb + "кодирует первые кадры") +
                   (r.failure.detail.empty() ? "" : " (" + clean(r.failure.detail) + ")");
        case EncoderRung::State::Failed:
            break;
    }
    switch (r.failure.kind) {
        case EncoderOpenFailure::Kind::NotInBuild:
            return T(l, "not in this FFmpeg", std::string("нет в") + kNb + "этой сборке FFmpeg");
        case EncoderOpenFailure::Kind::NoDevice:
            return T(l, "no device", "нет устройства") + " (" + clean(r.failure.detail) + ")";
        case EncoderOpenFailure::Kind::Refused:
            return T(l, "does not open", std::string("не") + kNb + "открывается") + " (" +
                   clean(r.failure.detail) + ")";
        default:
            return T(l, "cannot be set up", "не" + std::string(kNb) + "удалось подготовить");
    }
}

std::string ladder_found(const EncoderLadderFinding& f, Lang l) {
    std::string out = clean(f.codec == "hevc" ? "HEVC" : "H.264") + ": ";
    for (size_t i = 0; i < f.rungs.size(); ++i) {
        if (i > 0) out += kSeparator;
        out += rung_label(f.rungs[i], l) + " " + rung_state(f.rungs[i], f, l);
    }
    if (const auto chosen = f.chosen())
        out += T(l, " — sessions use ", " — сессии возьмут ") + rung_label(f.rungs[*chosen], l);
    return out;
}

std::string ladder_fix(const EncoderLadderFinding& f, Lang l) {
    const auto broken = std::find_if(f.rungs.begin(), f.rungs.end(), [](const EncoderRung& r) {
        return r.state == EncoderRung::State::EncodeFailed;
    });
    switch (f.verdict()) {
        case Verdict::Ok:
            return {};
        case Verdict::Warn:
            if (broken != f.rungs.end())
                return T(l,
                         rung_label(*broken, l) +
                             " opens but cannot encode: update the GPU driver (for VA-API the VA driver: "
                             "mesa-va-drivers or intel-media-va-driver), then restart the agent; until then "
                             "sessions use the next encoder.",
                         rung_label(*broken, l) + " открывается, но" + kNb + "не" + kNb +
                             "кодирует: обновите драйвер видеокарты (для VA-API драйвер VA: " +
                             "mesa-va-drivers или intel-media-va-driver) и" + kNb +
                             "перезапустите агент; до" + kNb + "тех пор сессии берут следующий кодировщик.");
            return T(
                l,
                "The NVIDIA driver is there but NVENC does not open: install the driver's encoding library "
                "(libnvidia-encode) or update the driver, then restart the agent.",
                std::string("Драйвер NVIDIA есть, но") + kNb + "NVENC не" + kNb +
                    "открывается: установите библиотеку кодирования драйвера (libnvidia-encode) или "
                    "обновите " +
                    "драйвер, затем перезапустите агент.");
        case Verdict::Fail:
            break;
    }
    return T(l,
             "Install an FFmpeg with libx264 (Debian's libavcodec59 has it), or the GPU driver for NVENC or "
             "VA-API.",
             std::string("Установите FFmpeg с") + kNb + "libx264 (он есть в" + kNb + "libavcodec59 из" + kNb +
                 "Debian) или драйвер видеокарты для NVENC или VA-API.");
}

std::string speed_found(const EncoderSpeedFinding& f, Lang l) {
    if (!f.ran && !f.failure.empty())
        return T(l, "not measured: ", std::string("не") + kNb + "измерено: ") +
               text::encoder_text(encoder_label(f.encoder), l) +
               T(l, " stopped encoding (", std::string(" перестал кодировать (")) + clean(f.failure) + ")";
    if (!f.ran)
        return T(l, "not measured: no encoder opens and encodes",
                 std::string("не") + kNb + "измерено: ни один кодировщик не" + kNb + "открывается и" + kNb +
                     "не" + kNb + "кодирует");
    const std::string label = text::encoder_text(encoder_label(f.encoder), l);
    std::string out = size_rate(f.tested) + T(l, " through ", " через ") + label + ": " +
                      decimal(f.ms_per_frame, l) +
                      T(l, " ms a frame, up to ", std::string(" мс на") + kNb + "кадр, до ") +
                      num(int64_t(f.frames_per_second)) +
                      T(l, " frames a second", std::string(" кадров в") + kNb + "секунду");
    if (!f.holds) {
        // The rest of the frame time goes to capture, sealing and sending.
        const std::string budget = decimal(f.tested.fps > 0 ? 900.0 / f.tested.fps : 0.0, l);
        out += T(l, ": too slow for " + size_rate(f.tested) + ", where a picture may take " + budget + " ms",
                 ": для " + size_rate(f.tested) + " медленно, там на" + kNb + "кадр есть " + budget + " мс");
    }
    return out;
}

std::string speed_fix(const EncoderSpeedFinding& f, Lang l) {
    if (!f.ran && !f.failure.empty())
        return T(
            l,
            "Sessions would end with encode_failed: update the GPU driver, or choose another encoder with "
            "--encoder.",
            std::string("Сессии закончатся с") + kNb +
                "encode_failed: обновите драйвер видеокарты или выберите другой кодировщик через --encoder.");
    if (!f.ran) return T(l, "Fix the Encoders line first.", "Сначала исправьте строку «Кодировщики».");
    if (f.holds) return {};
    if (!f.best)
        return T(l, "Not even " + size_rate(f.smallest) + " holds here: use a GPU encoder or a faster CPU.",
                 std::string("Здесь не") + kNb + "тянет даже " + size_rate(f.smallest) +
                     ": нужен кодировщик видеокарты или процессор быстрее.");
    const StreamSize& b = *f.best;
    const std::string options =
        "--width " + num(b.width) + " --height " + num(b.height) + " --fps " + num(b.fps);
    const std::string ms = f.best_ms_per_frame ? decimal(*f.best_ms_per_frame, l) : std::string("?");
    return T(l,
             "Players get at most " + size_rate(b) + " from this PC (" + ms + " ms a frame): offer that (" +
                 options + "), or use a GPU encoder.",
             std::string("Этот ПК потянет не") + kNb + "больше " + size_rate(b) + " (" + ms + " мс на" + kNb +
                 "кадр): предлагайте столько (" + options + ") или используйте кодировщик видеокарты.");
}

}  // namespace

std::string EncoderLadderFinding::name(Lang l) { return T(l, "Encoders", "Кодировщики"); }
std::string EncoderLadderFinding::found(Lang l) const { return ladder_found(*this, l); }
std::string EncoderLadderFinding::fix(Lang l) const { return ladder_fix(*this, l); }

std::string EncoderSpeedFinding::name(Lang l) { return T(l, "Encoder speed", "Скорость кодирования"); }
std::string EncoderSpeedFinding::found(Lang l) const { return speed_found(*this, l); }
std::string EncoderSpeedFinding::fix(Lang l) const { return speed_fix(*this, l); }

}  // namespace qv::doctor
