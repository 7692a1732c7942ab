// The doctor's clock check: the kernel's word on its clock turned into the finding, its words in
// both languages as the report prints them, and this machine's clock as the kernel says it.
#include "doctor/clock_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "doctor/bounded_command.h"
#include "doctor/report.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using O = ClockFinding::Outcome;

KernelClock kernel(int64_t max_error_us, int64_t estimated_error_us) {
    KernelClock k;
    k.read = true;
    k.max_error_us = max_error_us;
    k.estimated_error_us = estimated_error_us;
    return k;
}

KernelClock unreadable(int error) {
    KernelClock k;
    k.error = error;
    return k;
}

TEST(DoctorClock, TheKernelsErrorBoundDecides) {
    struct Case {
        const char* name;
        KernelClock clock;
        O outcome;
        Verdict verdict;
        int64_t max_error_ms;
        int64_t estimated_error_ms;
    } const kCases[] = {
        {"kept by a time service", kernel(12'500, 3'200), O::Synchronized, Verdict::Ok, 12, 3},
        {"just under the kernel's limit", kernel(15'999'999, 0), O::Synchronized, Verdict::Ok, 15'999, 0},
        {"at the limit: nothing corrects it", kernel(16'000'000, 16'000'000), O::Unsynchronized,
         Verdict::Warn, 16'000, 16'000},
        {"beyond the limit", kernel(16'000'001, 0), O::Unsynchronized, Verdict::Warn, 16'000, 0},
        {"the kernel would not say", unreadable(EPERM), O::Unknown, Verdict::Warn, -1, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const ClockFinding f = check_clock({[&] { return c.clock; }});
        EXPECT_EQ(f.outcome, c.outcome);
        EXPECT_EQ(f.verdict(), c.verdict);
        EXPECT_EQ(f.max_error_ms, c.max_error_ms);
        EXPECT_EQ(f.estimated_error_ms, c.estimated_error_ms);
    }
    EXPECT_EQ(clock_finding_from(unreadable(EPERM)).detail, "Operation not permitted");
}

Report clock_report(const ClockFinding& f) {
    Report r;
    r.version = "0.1.0";
    r.hostname = "gamer-pc";
    r.elapsed_ms = 2;
    r.checks.push_back({f, 0});
    return r;
}

// The report's lines for each outcome, as the owner reads them, in both languages.
TEST(DoctorClock, TheReportInEnglishAndRussian) {
    const std::string nb = "\u00a0";
    const std::string en_title = "Quovia agent 0.1.0 on gamer-pc: is this PC ready to be rented?\n";
    const std::string ru_title =
        "Агент Quovia 0.1.0 на" + nb + "gamer-pc: готов ли этот ПК к" + nb + "аренде?\n";
    const std::string en_why =
        "; a clock that is off makes the platform's certificate look expired or not yet valid.\n";
    const std::string ru_why = "; при" + nb +
                               "неверных часах сертификат платформы выглядит просроченным или ещё не" + nb +
                               "действующим.\n";
    const std::string en_warn = "Ready to be rented, with warnings: 0 OK, 1 WARN, 0 FAIL (0.0 s)\n";
    const std::string ru_warn =
        "Готов к" + nb + "аренде, но есть замечания: 0 OK, 1 WARN, 0 FAIL (0,0" + nb + "с)\n";
    struct Case {
        const char* name;
        KernelClock clock;
        Lang lang;
        std::string text;
    } const kCases[] = {
        {"synchronized, English", kernel(12'500, 3'200), Lang::En,
         en_title + "OK    Clock  a time service keeps it right, within 12 ms\n" +
             "Ready to be rented: 1 OK, 0 WARN, 0 FAIL (0.0 s)\n"},
        {"synchronized, Russian", kernel(12'500, 3'200), Lang::Ru,
         ru_title + "OK    Часы  служба времени сверяет их, погрешность до 12 мс\n" + "Готов к" + nb +
             "аренде: 1 OK, 0 WARN, 0 FAIL (0,0" + nb + "с)\n"},
        {"unsynchronized, English", kernel(16'000'000, 16'000'000), Lang::En,
         en_title + "WARN  Clock  not synchronized: no time service keeps it right\n" +
             "      \u2192 Turn network time on: sudo timedatectl set-ntp true (systemd-timesyncd), or "
             "install "
             "chrony" +
             en_why + en_warn},
        {"unsynchronized, Russian", kernel(16'000'000, 16'000'000), Lang::Ru,
         ru_title + "WARN  Часы  не" + nb + "синхронизированы: их не" + nb + "сверяет ни" + nb +
             "одна служба времени\n" +
             "      \u2192 Включите сетевое время: sudo timedatectl set-ntp true (systemd-timesyncd) или "
             "установите chrony" +
             ru_why + ru_warn},
        {"unknown, English", unreadable(EPERM), Lang::En,
         en_title + "WARN  Clock  its state cannot be read (Operation not permitted)\n" +
             "      \u2192 Check that timedatectl says \"System clock synchronized: yes\"" + en_why +
             en_warn},
        {"unknown, Russian", unreadable(EPERM), Lang::Ru,
         ru_title + "WARN  Часы  их состояние прочитать нельзя (Operation not permitted)\n" +
             "      \u2192 Проверьте, что timedatectl пишет «System clock synchronized: yes»" + ru_why +
             ru_warn},
    };
    // A short word (or a number) followed by an ordinary space where a no-break one belongs.
    const std::regex loose_word(R"((^|[ («])(в|и|к|с|С|не|без|из|за|на|На) )");
    const std::regex loose_unit(R"([0-9] (с|мин|ч|%)([ ).,;:]|$))");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const ClockFinding f = clock_finding_from(c.clock);
        EXPECT_EQ(report_text(clock_report(f), c.lang), c.text);
        if (c.lang != Lang::Ru) continue;
        for (const std::string& text : {f.found(c.lang), f.fix(c.lang), ClockFinding::name(c.lang)}) {
            EXPECT_FALSE(std::regex_search(text, loose_word)) << text;
            EXPECT_FALSE(std::regex_search(text, loose_unit)) << text;
        }
    }
}

TEST(DoctorClock, TheJsonCarriesTheFigures) {
    const auto j =
        nlohmann::json::parse(report_json(clock_report(clock_finding_from(kernel(12'500, 3'200))), Lang::En));
    const auto& check = j.at("checks").at(0);
    EXPECT_EQ(check.at("check"), "clock");
    EXPECT_EQ(check.at("verdict"), "ok");
    EXPECT_EQ(check.at("fix"), "");
    EXPECT_EQ(check.at("facts"),
              nlohmann::json::parse(R"({"estimated_error_ms":3,"max_error_ms":12,"synchronized":true})"));
}

// This machine's clock: the check says what the kernel says, read apart through Python's ctypes
// (struct timex as x86-64 glibc lays it out).
TEST(DoctorClock, ThisMachinesClockAsTheKernelSaysIt) {
    if (!test::program_exists("python3"))
        GTEST_SKIP() << "python3 is not installed: no second reading of the kernel's clock";
    const ClockFinding f = check_clock({});
    ASSERT_NE(f.outcome, O::Unknown) << f.detail;
    const CommandResult py = run_command(
        {"python3", "-c",
         "import ctypes, ctypes.util\n"
         "L = ctypes.c_long\n"
         "class Timex(ctypes.Structure):\n"
         "    _fields_ = [('modes', ctypes.c_uint), ('offset', L), ('freq', L), ('maxerror', L),\n"
         "                ('esterror', L), ('rest', ctypes.c_int * 64)]\n"
         "t = Timex()\n"
         "libc = ctypes.CDLL(ctypes.util.find_library('c'), use_errno=True)\n"
         "print(libc.adjtimex(ctypes.byref(t)), t.maxerror)\n"},
        int(test::scheduling_slack(std::chrono::seconds(10)).count()));
    ASSERT_EQ(py.exit_code, 0) << py.output;
    std::istringstream in(py.output);
    int state = -1;
    int64_t max_error_us = -1;
    in >> state >> max_error_us;
    ASSERT_GE(state, 0) << py.output;
    EXPECT_EQ(f.outcome == O::Synchronized, max_error_us < kUnsynchronizedErrorUs) << py.output;
    // The bound grows by half a millisecond a second while nothing corrects the clock.
    EXPECT_NEAR(double(f.max_error_ms), double(max_error_us) / 1000.0, 100.0) << py.output;
}

}  // namespace
}  // namespace qv::doctor
