// Applications of their own processes for the tests of several applications
// on one PC: share_app.exe started and ended by the test, its log read back,
// and the events the tests post through readersim, each (kind, name) new so
// that a loss, a repeat or a change of order shows.
// Windows only.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "notify/share_layout.h"
#include "support/readersim_client.h"

namespace share {

constexpr DWORD kShareWaitMs = 10000;
constexpr DWORD kArrival = 0x8000;
constexpr DWORD kRemoval = 0x8004;

inline std::string BesideThisProgram(const std::string& file) {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string text(path, length);
    return text.substr(0, text.find_last_of('\\') + 1) + file;
}

inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

// The whole lines of a file that another process is writing.
inline std::vector<std::string> ReadLines(const std::string& path) {
    std::string text;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
    CloseHandle(file);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) return {};
    return Split(text.substr(0, end), '\n');
}

// One event as the driver reports it and as a window receives it.
struct Event {
    DWORD kind;
    std::string name;  // the interface name
    bool operator==(const Event& other) const { return kind == other.kind && name == other.name; }
};

// The process that the shared section names as the one reading the driver;
// 0 when there is none or no section.
inline DWORD SharedReaderProcessId() {
    const HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, VX_SHARE_SECTION_NAME);
    if (mapping == nullptr) return 0;
    DWORD reader = 0;
    if (const auto* header = static_cast<const VxShareHeader*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))) {
        reader = header->readerProcessId;
        UnmapViewOfFile(header);
    }
    CloseHandle(mapping);
    return reader;
}

inline std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << (event.kind == kArrival ? "arrival " : event.kind == kRemoval ? "removal " : "kind ") << event.name;
}

inline std::string Describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events) text += (e.kind == kArrival ? " +" : " -") + e.name.substr(e.name.size() > 12 ? 12 : 0);
    return text;
}

// One message a process's window took, and the device IDs its process
// listed while it handled the message.
struct Received {
    Event event;
    bool listed = false;
    std::vector<std::string> ids;
    long long received = 0;  // the performance counter when the window got it
};

// A share_app.exe process, its log and its quit event.
class App {
public:
    App(const std::string& tag, const std::string& options) {
        log_ = BesideThisProgram("share-" + tag + ".log");
        DeleteFileA(log_.c_str());
        const std::string quitName = "vxShareTest." + tag + "." + std::to_string(GetCurrentProcessId());
        quit_ = CreateEventA(nullptr, TRUE, FALSE, quitName.c_str());
        const std::string program = BesideThisProgram("share_app.exe");
        std::string command = "\"" + program + "\" \"" + log_ + "\" " + quitName + " " + options;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (quit_ != nullptr && CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                               nullptr, &startup, &info)) {
            process_ = info.hProcess;
            pid_ = info.dwProcessId;
            CloseHandle(info.hThread);
        }
    }
    ~App() {
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
                SetEvent(quit_);
                if (WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
            }
            CloseHandle(process_);
        }
        if (quit_ != nullptr) CloseHandle(quit_);
        DeleteFileA(log_.c_str());
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    HANDLE process() const { return process_; }

    std::vector<std::string> Lines() const { return ReadLines(log_); }
    bool HasLine(const std::string& start) const {
        for (const std::string& line : Lines()) {
            if (line.compare(0, start.size(), start) == 0) return true;
        }
        return false;
    }
    // Until the registration has returned; false when the process ended or
    // failed first.
    bool WaitReady(DWORD ms = kShareWaitMs) {
        for (DWORD waited = 0; waited < ms; waited += 5, Sleep(5)) {
            if (HasLine("ready ")) return true;
            if (HasLine("failed ") || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
        }
        return false;
    }
    // The messages so far.
    std::vector<Received> Messages() {
        std::vector<Received> messages;
        for (const std::string& line : Lines()) {
            if (line.compare(0, 4, "msg ") != 0) continue;
            const std::vector<std::string> parts = Split(line, ' ');
            if (parts.size() < 3) continue;
            Received r;
            r.event.kind = std::strtoul(parts[1].c_str(), nullptr, 16);
            r.event.name = parts[2];
            for (size_t k = 3; k < parts.size(); ++k) {
                if (parts[k].compare(0, 4, "ids=") == 0) {
                    r.listed = true;
                    r.ids = Split(parts[k].substr(4), ',');
                } else if (parts[k].compare(0, 2, "q=") == 0) {
                    r.received = std::strtoll(parts[k].c_str() + 2, nullptr, 10);
                }
            }
            messages.push_back(r);
        }
        return messages;
    }
    std::vector<Event> Events() {
        std::vector<Event> events;
        for (const Received& r : Messages()) events.push_back(r.event);
        return events;
    }
    bool WaitForMessages(size_t count, DWORD ms) {
        for (DWORD waited = 0; waited < ms; waited += 2, Sleep(2)) {
            if (Messages().size() >= count) return true;
        }
        return Messages().size() >= count;
    }
    // The readers it listed when told to end ("final" line).
    bool FinalIds(std::vector<std::string>* ids) const {
        for (const std::string& line : Lines()) {
            if (line.compare(0, 10, "final ids=") == 0) {
                *ids = Split(line.substr(10), ',');
                return true;
            }
        }
        return false;
    }
    std::string Value(const std::string& start) const {
        for (const std::string& line : Lines()) {
            if (line.compare(0, start.size(), start) == 0) return line.substr(start.size());
        }
        return "";
    }

    void Quit() { SetEvent(quit_); }
    // Sets the quit event and waits for the end; the exit code.
    DWORD End(DWORD ms = 20000) {
        Quit();
        return WaitEnd(ms);
    }
    DWORD WaitEnd(DWORD ms = 20000) {
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(process_, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
        return code;
    }
    void Kill() {
        TerminateProcess(process_, 7);
        WaitForSingleObject(process_, 20000);
    }

private:
    std::string log_;
    HANDLE quit_ = nullptr;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// The events of the tests: reader j arrives, and from j = 1 on the reader
// before it is then removed, so that every (kind, name) is new and the tree
// after each event is known.
class Script {
public:
    explicit Script(std::string prefix) : prefix_(std::move(prefix)) {}

    static std::string Name(const std::string& prefix, size_t j) { return prefix + std::to_string(j); }
    // Event number `i` of the sequence.
    Event At(size_t i) const {
        if (i == 0) return {kArrival, Path(0)};
        const size_t j = (i + 1) / 2;
        return i % 2 == 1 ? Event{kArrival, Path(j)} : Event{kRemoval, Path(j - 1)};
    }
    std::vector<Event> Range(size_t from, size_t to) const {
        std::vector<Event> events;
        for (size_t i = from; i < to; ++i) events.push_back(At(i));
        return events;
    }
    // The device IDs present after event `i`, in the tree's order.
    std::vector<std::string> TreeAfter(size_t i) const {
        if (i == 0) return {Id(0)};
        const size_t j = (i + 1) / 2;
        if (i % 2 == 1) return {Id(j - 1), Id(j)};
        return {Id(j)};
    }
    std::string Path(size_t j) const { return readersim::DefaultReaderPath(Name(prefix_, j)); }
    std::string Id(size_t j) const { return readersim::ReaderDeviceId(Name(prefix_, j)); }
    std::string Reader(const Event& event) const { return event.name.substr(readersim::DefaultReaderPath("").size()); }

    // Posts event `i`, waiting while the driver's queue is full (for 10 s
    // at most: then nobody takes events).
    DWORD Post(readersim::Control& control, size_t i, bool registry) const {
        const Event event = At(i);
        for (const DWORD start = GetTickCount();;) {
            DWORD result;
            if (event.kind == kArrival) {
                readersim::PlugOptions options;
                options.name = Reader(event);
                options.writeRegistry = registry;
                result = readersim::PlugReader(control, options);
            } else {
                readersim::UnplugOptions options;
                options.name = Reader(event);
                options.interfaceName = event.name;
                options.removeRegistry = registry;
                result = readersim::UnplugReader(control, options);
            }
            if (result != ERROR_NO_SYSTEM_RESOURCES || GetTickCount() - start > 10000) return result;
            Sleep(1);
        }
    }

private:
    std::string prefix_;
};

// Whether `got` is `posted` with some events left out, in the same order,
// none twice; `missing` receives the indexes into `posted` left out.
inline bool IsOrderedSubset(const std::vector<Event>& got, const std::vector<Event>& posted, std::vector<size_t>* missing) {
    size_t p = 0;
    for (const Event& e : got) {
        while (p < posted.size() && !(posted[p] == e)) missing->push_back(p++);
        if (p == posted.size()) return false;
        ++p;
    }
    while (p < posted.size()) missing->push_back(p++);
    return true;
}

}  // namespace share

#endif  // _WIN32
