// The cost of one whole enumeration, per reader, as the store grows: class
// devices, each member's interface and detail, destroy.  Against it, measured
// in the same run on the same keys, the registry work that no enumeration can
// avoid: open each reader's instance key, read "CreateFileName", close it.
// Prints the figures and ratios, and a "round" line for each pair of timed
// runs, which scripts/bench.sh gathers; it asserts nothing.
//
//   cmake/wine-run.sh build/target/wineprefix build/target/bin/setupdi_bench.exe [repeats [readers...]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/exports.h"
#include "store/discovery.h"
#include "store/store.h"
#include "support/reader_registry.h"

namespace {

double Now() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string InstanceName(unsigned i) {
    char name[16];
    std::snprintf(name, sizeof name, "B%04u", i);
    return name;
}

bool InstallReaders(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const std::string path = "\\\\.\\vxUsbScan" + std::to_string(i);
        if (!readers::AddReaderInstance(InstanceName(i), path.c_str(), "USB\\VID_1234&PID_5678")) return false;
    }
    return true;
}

// One enumeration as an application makes it; returns the members seen.
unsigned EnumerateOnce() {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0);
    if (set == nullptr) return 0;
    unsigned seen = 0;
    for (DWORD index = 0;; ++index) {
        VxDevInfoData info = {};
        info.cbSize = sizeof info;
        if (!SetupDiEnumDeviceInfo(set, index, &info)) break;
        VxDeviceInterfaceData iface = {};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, &info, nullptr, 0, &iface)) continue;
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr);
        alignas(4) char buffer[265];
        auto* detail = reinterpret_cast<VxDeviceInterfaceDetailData*>(buffer);
        detail->cbSize = 5;
        if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof buffer, nullptr, nullptr)) ++seen;
    }
    SetupDiDestroyDeviceInfoList(set);
    return seen;
}

// The registry work of one enumeration that cannot be avoided.
unsigned ReadPathsOnce(unsigned count) {
    unsigned read = 0;
    for (unsigned i = 0; i < count; ++i) {
        const std::string path = readers::InstanceKeyPath(InstanceName(i));
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        char value[260];
        DWORD size = sizeof value;
        DWORD type = 0;
        if (RegQueryValueExA(key, "CreateFileName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
            ERROR_SUCCESS) {
            ++read;
        }
        RegCloseKey(key);
    }
    return read;
}

double Seconds(void (*run)(unsigned), unsigned readers) {
    const double start = Now();
    run(readers);
    return Now() - start;
}

double MedianOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Figures {
    unsigned readers;
    double enumeration;  // seconds per reader
    double bare;         // seconds per reader
};

bool Measure(unsigned readers, unsigned repeats, Figures* figures) {
    readers::RemoveAllReaderInstances();
    if (!InstallReaders(readers)) return false;
    if (BuildStore() == nullptr) return false;
    const unsigned seen = EnumerateOnce();
    const unsigned read = ReadPathsOnce(readers);
    bool ok = seen == readers && read == readers;
    if (!ok) std::printf("  %u readers: the enumeration saw %u, the bare reads %u\n", readers, seen, read);
    // Fewer repeats for the large stores keep the run short without losing
    // the median's steadiness.  The two are timed in turn, so that a change in
    // the machine's load meets both alike.
    const unsigned runs = std::max(15u, repeats / std::max(1u, readers / 8));
    std::vector<double> enumerations;
    std::vector<double> bares;
    for (unsigned r = 0; r < runs; ++r) {
        enumerations.push_back(Seconds([](unsigned) { EnumerateOnce(); }, readers));
        bares.push_back(Seconds([](unsigned n) { ReadPathsOnce(n); }, readers));
        // One line per round for scripts/bench.sh: microseconds per reader.
        std::printf("round enumeration%u %.3f %.3f\n", readers, enumerations.back() / readers * 1e6,
                    bares.back() / readers * 1e6);
    }
    const double enumeration = MedianOf(enumerations);
    const double bare = MedianOf(bares);
    DestroyStore();
    readers::RemoveAllReaderInstances();
    *figures = Figures{readers, enumeration / readers, bare / readers};
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned repeats = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 41;
    std::printf("setupdi enumeration, median of runs, microseconds per reader\n");
    std::printf("%8s %14s %14s %8s\n", "readers", "enumeration", "bare registry", "ratio");
    // The store sizes, in the order given after the repeats (1, 8, 64, 512
    // by default); scripts/bench.sh alternates the order between runs, so that
    // a drift in the machine's load meets small and large stores alike.
    std::vector<unsigned> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    if (sizes.empty()) sizes = {1u, 8u, 64u, 512u};
    std::vector<Figures> all;
    bool ok = true;
    for (unsigned readers : sizes) {
        if (readers == 0) continue;
        Figures figures{};
        ok = Measure(readers, repeats, &figures) && ok;
        all.push_back(figures);
        std::printf("%8u %14.2f %14.2f %8.2f\n", readers, figures.enumeration * 1e6, figures.bare * 1e6,
                    figures.enumeration / figures.bare);
    }
    // Every Configuration Manager call of the walk, and every look-up of a set,
    // takes and gives back the store lock once; its cost explains most of the
    // ratio above.
    std::vector<double> lockTimes;
    for (unsigned r = 0; r < repeats; ++r) {
        lockTimes.push_back(Seconds(
            [](unsigned n) {
                for (unsigned i = 0; i < n; ++i) {
                    if (LockStore()) UnlockStore();
                }
            },
            100));
    }
    const double lockPair = MedianOf(lockTimes);
    std::printf("one take and release of the store lock: %.2f microseconds\n", lockPair / 100 * 1e6);
    const Figures* at8 = nullptr;
    const Figures* at512 = nullptr;
    for (const Figures& figures : all) {
        if (figures.readers == 8) at8 = &figures;
        if (figures.readers == 512) at512 = &figures;
    }
    if (at8 != nullptr && at512 != nullptr) {
        std::printf("per-reader cost at 512 against 8: enumeration %.2f, bare registry %.2f\n",
                    at512->enumeration / at8->enumeration, at512->bare / at8->bare);
    }
    return ok ? 0 : 1;
}
