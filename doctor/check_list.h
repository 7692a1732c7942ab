#pragma once
// Every check of the doctor, in the order it runs them and the report shows them. A new check
// is its own file pair (see doctor/check.h) and one line here.
#include <cstddef>
#include <type_traits>
#include <variant>

#include "doctor/capture_check.h"
#include "doctor/clock_check.h"
#include "doctor/encoder_check.h"
#include "doctor/files_check.h"
#include "doctor/input_check.h"
#include "doctor/platform_check.h"
#include "doctor/ports_check.h"
#include "doctor/sound_check.h"

namespace qv::doctor {

// Only checks may stand in the list: one that lacks a part of doctor/check.h is named here.
template <DoctorCheck... Checks>
using CheckList = std::variant<Checks...>;

using Finding = CheckList<CaptureFinding,        // a picture of the desktop
                          EncoderLadderFinding,  // which encoders open and encode
                          EncoderSpeedFinding,   // how fast the rung the Encoders check chose is
                          SoundFinding,          // parec delivers the desktop's sound
                          InputFinding,          // a keyboard and mouse can be made
                          PortsFinding,          // the port base is free
                          PlatformFinding,       // the way to the platform, and its token
                          FilesFinding,          // the log's and the permission's places
                          ClockFinding>;         // a time service keeps the clock right

namespace detail {

template <class F, class List>
struct PlaceIn;
template <class F, class... Fs>
struct PlaceIn<F, std::variant<Fs...>> {
    static constexpr size_t value = [] {
        constexpr bool same[] = {std::is_same_v<F, Fs>...};
        size_t place = 0;
        while (place < sizeof...(Fs) && !same[place]) ++place;
        return place;
    }();
};

}  // namespace detail

// Where a check stands in the list.
template <class F>
inline constexpr size_t kPlaceOf = detail::PlaceIn<F, Finding>::value;

static_assert(kPlaceOf<EncoderLadderFinding> < kPlaceOf<EncoderSpeedFinding>,
              "the speed is measured through the rung the Encoders check chose");

}  // namespace qv::doctor
