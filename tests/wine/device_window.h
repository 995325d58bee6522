// A real window for device-change messages, as an application has one: a
// hidden top-level window created on a thread of its own that runs a message
// loop.  It records each WM_DEVICECHANGE (the event kind, a copy of the 544
// bytes at lParam and the time it arrived) and runs the test's handler on its
// thread while the sender waits for the answer.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DeviceWindow {
public:
    static constexpr size_t kRecordSize = 544;

    struct Message {
        WPARAM kind = 0;
        bool hasRecord = false;
        uint8_t record[kRecordSize] = {};
        LARGE_INTEGER received = {};

        DWORD Size() const { return Word(0); }
        DWORD DeviceType() const { return Word(4); }
        DWORD Reserved() const { return Word(8); }
        bool ZeroClassGuid() const;
        std::string Name() const;  // dbcc_name up to its null, within the record

    private:
        DWORD Word(size_t offset) const;
    };
    // Runs on the window's thread inside the handling of the message.
    using Handler = std::function<void(const Message&)>;

    DeviceWindow();
    ~DeviceWindow();
    DeviceWindow(const DeviceWindow&) = delete;
    DeviceWindow& operator=(const DeviceWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    DWORD threadId() const { return threadId_; }
    void SetHandler(Handler handler);
    // Runs `task` on the window's thread as the handling of a posted message:
    // outside any sent message, as the thread's own work between messages.
    // Sends to the window wait meanwhile unless the task lets them through.
    bool RunOnThread(std::function<void()> task);
    // Runs `task` on the window's thread inside the handler of a message that
    // the calling thread sends, and returns once it has run.
    bool SendToRun(std::function<void()> task);
    std::vector<Message> Messages();
    // Waits until at least `count` messages have arrived; false after `ms`.
    bool WaitForMessages(size_t count, DWORD ms);

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Run();
    void Record(WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
    DWORD threadId_ = 0;
    HANDLE ready_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    Handler handler_;
    std::thread thread_;
};
