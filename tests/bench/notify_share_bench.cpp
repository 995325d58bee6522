// Latency from the driver's completion of a request to the receipt of
// WM_DEVICECHANGE by a window in a second process, against the receipt by
// the window of the process that reads the driver, for the same events side
// by side.  This program registers first, so it reads the driver;
// share_app.exe beside it registers second and takes each record from the
// shared ring.  Both windows stamp the performance counter as the message
// arrives; each event's two latencies run from just before its post.
//
// A program to run by hand under Wine (it installs readersim for the run):
//   cmake/wine-run.sh build/target/wineprefix build/target/bin/notify_share_bench.exe [events per round] [rounds]
//
// Each round prints a "round share" line (the second process's median, the
// reader's median, the second's 99th percentile, the reader's, in
// microseconds), which scripts/bench.sh gathers.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/types.h"
#include "bench/notify_bench.h"
#include "support/readersim_client.h"
#include "wine/device_window.h"
#include "wine/share_client.h"

namespace {

constexpr int kDefaultRounds = 6;
constexpr DWORD kWaitMs = 5000;

bool WaitForPending(readersim::Control& control, DWORD count) {
    for (DWORD waited = 0; waited < kWaitMs; ++waited) {
        if (bench::Pending(control) == count) return true;
        Sleep(1);
    }
    return false;
}

// One event through both processes: posted (the reader's request completes
// within the post), then waited for in this window and in the second
// process's log.
bool Measure(readersim::Control& control, DeviceWindow& window, share::App& second, int events,
             std::vector<double>* own, std::vector<double>* other) {
    for (int i = 0; i < events; ++i) {
        DriverEventRecord record;
        const uint32_t kind = i % 2 == 0 ? READERSIM_KIND_ARRIVAL : READERSIM_KIND_REMOVAL;
        readersim::MakeRecord(kind, readersim::ReaderDeviceId("BENCH"), "\\\\.\\vxUsbScanBENCH", true, &record);
        const size_t before = window.Messages().size();
        const size_t secondBefore = second.Messages().size();
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        if (control.PostEvent(record) != ERROR_SUCCESS) return false;
        if (!window.WaitForMessages(before + 1, kWaitMs)) return false;
        if (!second.WaitForMessages(secondBefore + 1, kWaitMs)) return false;
        own->push_back(bench::Microseconds(start.QuadPart, window.Messages()[before].received.QuadPart));
        other->push_back(bench::Microseconds(start.QuadPart, second.Messages()[secondBefore].received));
        if (!WaitForPending(control, 3)) return false;  // the slot is issued again before the next event
    }
    return true;
}

int Fail(const char* what) { return bench::Fail("notify_share_bench", what); }

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultRounds;
    readersim::Control control;
    bench::NotifyExports exports;
    if (const char* failed = bench::StartRun(&control, &exports)) return Fail(failed);
    const bench::RegisterFn registerNotification = exports.registerNotification;
    const bench::UnregisterFn unregisterNotification = exports.unregisterNotification;

    DeviceWindow window;
    VxBroadcastDeviceInterface filter = {};
    filter.size = sizeof filter;
    filter.deviceType = kDbtDevtypDeviceInterface;
    if (registerNotification(window.hwnd(), &filter, 0) == nullptr) return Fail("registration failed");
    if (!WaitForPending(control, 3)) return Fail("the monitor issued no requests");
    std::vector<double> viaReader, viaSecond;
    {
        share::App second("bench", "--no-list");
        if (!second.started() || !second.WaitReady()) return Fail("the second process did not register");
        if (!WaitForPending(control, 3)) return Fail("the second process keeps requests of its own");
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> roundReader, roundSecond;
            if (!Measure(control, window, second, events, &roundReader, &roundSecond)) {
                return Fail("an event did not reach both processes");
            }
            std::printf("round share %.1f %.1f %.1f %.1f\n", bench::Percentile(roundSecond, 0.5),
                        bench::Percentile(roundReader, 0.5), bench::Percentile(roundSecond, 0.99),
                        bench::Percentile(roundReader, 0.99));
            viaReader.insert(viaReader.end(), roundReader.begin(), roundReader.end());
            viaSecond.insert(viaSecond.end(), roundSecond.begin(), roundSecond.end());
        }
        if (second.End() != 0) return Fail("the second process did not end well");
    }
    unregisterNotification(nullptr);

    const double readerMedian = bench::Percentile(viaReader, 0.5);
    const double secondMedian = bench::Percentile(viaSecond, 0.5);
    std::printf("events: %zu through both, in %d rounds\n", viaReader.size(), rounds);
    std::printf("the reader's own window:  median %.1f us, 99th percentile %.1f us\n", readerMedian,
                bench::Percentile(viaReader, 0.99));
    std::printf("a second process's window: median %.1f us, 99th percentile %.1f us\n", secondMedian,
                bench::Percentile(viaSecond, 0.99));
    std::printf("ratio of medians (second / reader): %.3f\n", secondMedian / readerMedian);

    FreeLibrary(exports.library);
    control.Close();
    readersim::UninstallDriver();
    return 0;
}
