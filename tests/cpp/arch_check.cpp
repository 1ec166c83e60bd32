// The cross-architecture check: prints what must be the same bits on every platform, one line a
// value, so that the outputs of a native and an emulated build compare line by line.
//
//     qv_arch_check parts          the names of the parts below
//     qv_arch_check sweep          each portable function over a fixed sweep of arguments
//     qv_arch_check pinned         the pinned fixed simulations and their state hashes
//     qv_arch_check PRESET         a moderate run of a preset: digest and state hash
//     qv_arch_check dump FUNCTION  every argument and result of FUNCTION's sweep, one a line
//
// The sweep hashes result bits with every NaN made canonical: the sign of a NaN from an invalid
// operation differs between x86_64 and aarch64, and nothing the simulation keeps depends on it.

#include "engine/engine.h"
#include "engine/simulation_digest.h"
#include "math_sweep.h"
#include "portable_math.h"
#include "sha256.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::test::canonical_bits;
using qv::test::from_bits;
using qv::test::sweep_arguments;
using qv::test::Arguments;

struct Function {
    const char* name;
    double (*apply)(double, double);
};

const Function FUNCTIONS[] = {
    {"sin", [](double x, double) { return qv::math::sin(x); }},
    {"cos", [](double x, double) { return qv::math::cos(x); }},
    {"exp", [](double x, double) { return qv::math::exp(x); }},
    {"log", [](double x, double) { return qv::math::log(x); }},
    {"pow", [](double x, double y) { return qv::math::pow(x, y); }},
    {"tgamma", [](double x, double) { return qv::math::tgamma(x); }},
    {"erfc", [](double x, double) { return qv::math::erfc(x); }},
    {"floor", [](double x, double) { return qv::math::floor(x); }},
    {"scalbn", [](double x, double n) { return qv::math::scalbn(x, static_cast<int>(n)); }},
};

void sweep() {
    for (const Function& f : FUNCTIONS) {
        const Arguments args = sweep_arguments(f.name);
        qv::Sha256 hasher;
        for (std::size_t i = 0; i < args.x.size(); ++i) {
            const std::uint64_t bits = canonical_bits(f.apply(args.x[i], args.y[i]));
            hasher.update_f64_bits(from_bits(bits));
        }
        std::printf("sweep %s over %zu arguments: %s\n", f.name, args.x.size(),
                    qv::lower_hex(hasher.finish()).c_str());
    }
}

int dump(std::string_view name) {
    for (const Function& f : FUNCTIONS) {
        if (name != f.name) continue;
        const Arguments args = sweep_arguments(f.name);
        for (std::size_t i = 0; i < args.x.size(); ++i) {
            std::printf("%s(%a, %a) = %016llx\n", f.name, args.x[i], args.y[i],
                        static_cast<unsigned long long>(
                            canonical_bits(f.apply(args.x[i], args.y[i]))));
        }
        return 0;
    }
    std::fprintf(stderr, "no function %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
}

// The fixed simulation's digest and, after it, the engine's state hash.
bool print_run(const char* label, const qv::FixedSimulation& run) {
    const qv::Outcome<qv::Engine> engine = qv::run_fixed_simulation(run);
    if (!engine.ok()) {
        std::fprintf(stderr, "%s: %s\n", label, engine.refusal().text.c_str());
        return false;
    }
    const qv::Outcome<std::string> digest = qv::simulation_digest(engine.value());
    qv::snapshot::DayLoop loop;
    loop.day_count = static_cast<std::uint32_t>(run.days);
    std::printf("%s digest %s state %s\n", label, digest.ok() ? digest.value().c_str() : "refused",
                qv::lower_hex(qv::snapshot::state_hash_with_pending(engine.value(), loop)).c_str());
    return true;
}

// A moderate run of each preset, long enough for a one-ulp difference to reach the prices.
constexpr const char* PRESETS[] = {"pt-v1", "pt-v10", "pt-v19", "pt-v21"};
constexpr std::uint64_t RUN_NAMES = 20;
constexpr std::uint64_t RUN_DAYS = 5;

// The pinned fixed simulations with their state hashes.
bool pinned() {
    bool ok = print_run("pinned two days", {5, 1, 7, 2, 390, "pt-v21"});
    ok &= print_run("pinned no days", {5, 1, 7, 0, 390, "pt-v21"});
    ok &= print_run("pinned no companies", {0, 1, 7, 2, 390, "pt-v21"});
    return ok;
}

bool preset_run(std::string_view preset) {
    const std::string label = std::string(preset) + " " + std::to_string(RUN_NAMES) +
                              " names " + std::to_string(RUN_DAYS) + " days";
    return print_run(label.c_str(), {RUN_NAMES, 3, 11, RUN_DAYS, 390, preset});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view part = argc == 2 ? argv[1] : "";
    if (part == "parts") {
        // The parts a caller may run apart, in parallel, the dearest under emulation first (the
        // newer presets model more), so that the longest run starts first.
        for (auto preset = std::rbegin(PRESETS); preset != std::rend(PRESETS); ++preset)
            std::printf("%s ", *preset);
        std::printf("pinned sweep\n");
        return 0;
    }
    if (part == "sweep") {
        sweep();
        return 0;
    }
    if (part == "pinned") return pinned() ? 0 : 1;
    for (const char* preset : PRESETS) {
        if (part == preset) return preset_run(part) ? 0 : 1;
    }
    if (argc == 3 && std::string_view(argv[1]) == "dump") return dump(argv[2]);
    std::fprintf(stderr, "usage: qv_arch_check parts | sweep | pinned | PRESET | dump FUNCTION\n");
    return 2;
}
