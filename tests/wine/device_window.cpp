#include "device_window.h"

#include <chrono>
#include <cstring>
#include <memory>

namespace {

const char kClassName[] = "vxDeviceWindowForTests";
const UINT kRunTask = WM_APP + 1;  // lParam: a std::function<void()> on the heap, deleted by the window

bool RegisterWindowClass() {
    // Registering the same class name twice fails, so the result of the first attempt serves every
    // later window. Initialisation of a local static also holds back other window threads that
    // arrive meanwhile.
    static const bool registered = [] {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcA;  // replaced per window below
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kClassName;
        return RegisterClassA(&windowClass) != 0;
    }();
    return registered;
}

}  // namespace

DWORD DeviceWindow::Message::Word(size_t offset) const {
    DWORD word = 0;
    std::memcpy(&word, record + offset, sizeof word);
    return word;
}

bool DeviceWindow::Message::ZeroClassGuid() const {
    // Bytes 12 to 27 are the 16 of the class GUID, after three DWORDs and before the name at 28.
    for (size_t i = 12; i < 28; ++i) {
        if (record[i] != 0) return false;
    }
    return true;
}

std::string DeviceWindow::Message::Name() const {
    const char* name = reinterpret_cast<const char*>(record + 28);
    size_t length = 0;
    while (length < kRecordSize - 28 && name[length] != 0) ++length;
    // A name with no null in the record stops at its end, after 544 - 28 = 516 characters.
    return std::string(name, length);
}

DeviceWindow::DeviceWindow() {
    ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { Run(); });
    WaitForSingleObject(ready_, 10000);
}

DeviceWindow::~DeviceWindow() {
    // Only the thread that created a window can destroy it, so the close is posted there.
    // DefWindowProcA destroys the window, WM_DESTROY posts the quit message, and the loop ends.
    if (hwnd_ != nullptr) PostMessageA(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
    CloseHandle(ready_);
}

bool DeviceWindow::RunOnThread(std::function<void()> task) {
    // Owned by the window's thread once the post succeeds; otherwise deleted here.
    auto* posted = new std::function<void()>(std::move(task));
    if (hwnd_ != nullptr && PostMessageA(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(posted))) return true;
    delete posted;
    return false;
}

bool DeviceWindow::SendToRun(std::function<void()> task) {
    if (hwnd_ == nullptr) return false;
    SendMessageA(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
    return true;
}

void DeviceWindow::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<DeviceWindow::Message> DeviceWindow::Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool DeviceWindow::WaitForMessages(size_t count, DWORD ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so messages that have already arrived count.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages_.size() >= count; });
}

void DeviceWindow::Record(WPARAM wParam, LPARAM lParam) {
    Message message;
    QueryPerformanceCounter(&message.received);
    message.kind = wParam;
    message.hasRecord = lParam != 0;
    // Copied now because the sender's memory need not outlast the message; all 544 bytes must be
    // readable.
    if (message.hasRecord) std::memcpy(message.record, reinterpret_cast<const void*>(lParam), kRecordSize);
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        // The handler is copied and runs after the lock is released, so it can call Messages or
        // SetHandler without blocking on the mutex.
        handler = handler_;
    }
    changed_.notify_all();
    if (handler) handler(message);
}

LRESULT CALLBACK DeviceWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<DeviceWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
        case WM_DEVICECHANGE:
            if (self != nullptr) self->Record(wParam, lParam);
            return TRUE;
        case kRunTask: {
            std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lParam));
            (*task)();
            return 0;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

void DeviceWindow::Run() {
    threadId_ = GetCurrentThreadId();
    if (RegisterWindowClass()) {
        hwnd_ = CreateWindowExA(0, kClassName, "", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
    }
    if (hwnd_ != nullptr) {
        // Set before the procedure is swapped in, so that Procedure finds its object from its
        // first message on.
        SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DeviceWindow::Procedure));
    }
    // Signalled on failure too, or the constructor would sit out its full 10 s.
    SetEvent(ready_);
    if (hwnd_ == nullptr) return;
    MSG message;
    // GetMessageA gives 0 for the quit message and -1 for an error; both end the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}
