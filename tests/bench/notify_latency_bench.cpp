// Latency from the driver's completion of a request to the window's receipt
// of WM_DEVICECHANGE, through the library's monitor and through a bare loop
// that waits for the same kind of completion from readersim and sends the
// same message to the same window.  Both run in one process, in alternating
// rounds, against the same driver and window; the program prints the median
// and the 99th percentile of each and the ratio of the medians.
//
// A program to run by hand under Wine (it installs readersim for the run):
//   cmake/wine-run.sh build/target/wineprefix build/target/bin/notify_latency_bench.exe [events per round] [rounds]
//
// Each round also prints a "round latency" line (library median, bare median,
// library 99th percentile, bare 99th percentile, in microseconds), which
// scripts/bench.sh gathers.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"
#include "bench/notify_bench.h"
#include "support/readersim_client.h"
#include "wine/device_window.h"

namespace {

constexpr int kDefaultRounds = 6;
constexpr DWORD kWaitMs = 5000;

LARGE_INTEGER Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to) { return bench::Microseconds(from.QuadPart, to.QuadPart); }

bool WaitForPending(readersim::Control& control, DWORD count) {
    for (DWORD waited = 0; waited < kWaitMs; ++waited) {
        if (bench::Pending(control) == count) return true;
        Sleep(0);
    }
    return false;
}

// The bare loop: what any monitor has to do at the least.  Three requests on
// the PnP device, one wait, the record's texts converted into a broadcast
// record of the same layout, and the same send to the same window.
class BareMonitor {
public:
    explicit BareMonitor(HWND window) : window_(window) {}

    bool Start() {
        device_ = CreateFileA(READERSIM_PNP_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        if (device_ == INVALID_HANDLE_VALUE) return false;
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        for (Slot& slot : slots_) slot.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &BareMonitor::Main, this, 0, nullptr);
        return thread_ != nullptr;
    }

    void Stop() {
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        for (Slot& slot : slots_) CloseHandle(slot.overlapped.hEvent);
        CloseHandle(stop_);
        CloseHandle(device_);
    }

private:
    struct Slot {
        OVERLAPPED overlapped = {};
        DWORD bytes = 0;
        uint8_t buffer[READERSIM_RECORD_SIZE] = {};
    };

    void Issue(Slot& slot) {
        DeviceIoControl(device_, IOCTL_GET_PNP_EVENT, nullptr, 0, slot.buffer, sizeof slot.buffer, &slot.bytes,
                        &slot.overlapped);
    }

    // Requests belong to the thread that issues them: this thread issues,
    // cancels and waits for them all.
    static DWORD WINAPI Main(void* self) {
        BareMonitor& monitor = *static_cast<BareMonitor*>(self);
        for (Slot& slot : monitor.slots_) monitor.Issue(slot);
        monitor.Loop();
        CancelIo(monitor.device_);
        for (Slot& slot : monitor.slots_) WaitForSingleObject(slot.overlapped.hEvent, INFINITE);
        return 0;
    }

    void Loop() {
        HANDLE waits[4] = {slots_[0].overlapped.hEvent, slots_[1].overlapped.hEvent, slots_[2].overlapped.hEvent,
                           stop_};
        for (;;) {
            const DWORD signalled = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
            if (signalled >= 3) return;
            Slot& slot = slots_[signalled];
            DWORD bytes = 0;
            if (!GetOverlappedResult(device_, &slot.overlapped, &bytes, FALSE) || bytes != READERSIM_RECORD_SIZE) return;
            uint32_t kind = 0;
            std::memcpy(&kind, slot.buffer, sizeof kind);
            uint8_t record[544] = {};
            DWORD size = 32;
            for (size_t i = 0; i < READERSIM_INTERFACE_CHARS; ++i) {
                const uint8_t* unit = slot.buffer + 132 + 2 * i;
                if (unit[0] == 0 && unit[1] == 0) break;
                record[28 + i] = unit[0];
                ++size;
            }
            const DWORD type = kDbtDevtypDeviceInterface;
            std::memcpy(record, &size, 4);
            std::memcpy(record + 4, &type, 4);
            SendMessageTimeoutA(window_, WM_DEVICECHANGE, kind, reinterpret_cast<LPARAM>(record), SMTO_NORMAL, 20000,
                                nullptr);
            ResetEvent(slot.overlapped.hEvent);
            Issue(slot);
        }
    }

    HWND window_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    Slot slots_[3];
};

// One event through whichever monitor is running: the arrival or removal is
// posted (the driver completes the oldest pending request within the post),
// and the latency runs from just before the post to the window's receipt.
bool Measure(readersim::Control& control, DeviceWindow& window, int events, std::vector<double>* latencies) {
    for (int i = 0; i < events; ++i) {
        DriverEventRecord record;
        const uint32_t kind = i % 2 == 0 ? READERSIM_KIND_ARRIVAL : READERSIM_KIND_REMOVAL;
        readersim::MakeRecord(kind, readersim::ReaderDeviceId("BENCH"), "\\\\.\\vxUsbScanBENCH", true, &record);
        const size_t before = window.Messages().size();
        const LARGE_INTEGER start = Now();
        if (control.PostEvent(record) != ERROR_SUCCESS) return false;
        if (!window.WaitForMessages(before + 1, kWaitMs)) return false;
        latencies->push_back(Microseconds(start, window.Messages()[before].received));
        if (!WaitForPending(control, 3)) return false;  // the slot is issued again before the next event
    }
    return true;
}

int Fail(const char* what) { return bench::Fail("notify_latency_bench", what); }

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
    std::vector<double> viaLibrary, viaBareLoop;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> roundLibrary, roundBare;
        VxBroadcastDeviceInterface filter = {};
        filter.size = sizeof filter;
        filter.deviceType = kDbtDevtypDeviceInterface;
        if (registerNotification(window.hwnd(), &filter, 0) == nullptr) return Fail("registration failed");
        if (!WaitForPending(control, 3)) return Fail("the monitor issued no requests");
        const bool measured = Measure(control, window, events, &roundLibrary);
        unregisterNotification(nullptr);
        if (!measured) return Fail("an event through the library did not arrive");
        if (!WaitForPending(control, 0)) return Fail("the monitor left requests behind");

        BareMonitor bare(window.hwnd());
        if (!bare.Start() || !WaitForPending(control, 3)) return Fail("the bare loop did not start");
        const bool bareMeasured = Measure(control, window, events, &roundBare);
        bare.Stop();
        if (!bareMeasured) return Fail("an event through the bare loop did not arrive");
        std::printf("round latency %.1f %.1f %.1f %.1f\n", bench::Percentile(roundLibrary, 0.5),
                    bench::Percentile(roundBare, 0.5), bench::Percentile(roundLibrary, 0.99),
                    bench::Percentile(roundBare, 0.99));
        viaLibrary.insert(viaLibrary.end(), roundLibrary.begin(), roundLibrary.end());
        viaBareLoop.insert(viaBareLoop.end(), roundBare.begin(), roundBare.end());
    }

    const double libraryMedian = bench::Percentile(viaLibrary, 0.5);
    const double bareMedian = bench::Percentile(viaBareLoop, 0.5);
    std::printf("events: %zu through each, in %d alternating rounds\n", viaLibrary.size(), rounds);
    std::printf("library monitor: median %.1f us, 99th percentile %.1f us\n", libraryMedian,
                bench::Percentile(viaLibrary, 0.99));
    std::printf("bare loop:       median %.1f us, 99th percentile %.1f us\n", bareMedian,
                bench::Percentile(viaBareLoop, 0.99));
    std::printf("ratio of medians (library / bare): %.3f\n", libraryMedian / bareMedian);

    FreeLibrary(exports.library);
    control.Close();
    readersim::UninstallDriver();
    return 0;
}
