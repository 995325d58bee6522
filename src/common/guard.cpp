// The guarded steps: small leaf copies that touch caller memory and nothing
// else, each run through VxRunGuarded.
#include "guard.h"

#include <cstring>

#if !defined(_WIN32)
// The host build has no exception chain: the step runs as a plain call.
extern "C" int VxRunGuarded(GuardedStep step, void* context) {
    step(context);
    return 1;
}
#endif

namespace {

struct CopyJob {
    void* to;
    const void* from;
    size_t size;
};

void CopyStep(void* context) {
    const CopyJob* job = static_cast<const CopyJob*>(context);
    std::memcpy(job->to, job->from, job->size);
}

struct TextJob {
    char* to;
    const char* from;
    size_t capacity;
    bool terminated;
};

// Byte by byte, so that nothing past the terminator is read.
void CopyTextStep(void* context) {
    TextJob* job = static_cast<TextJob*>(context);
    for (size_t i = 0; i < job->capacity; ++i) {
        const char c = job->from[i];
        job->to[i] = c;
        if (c == 0) {
            job->terminated = true;
            return;
        }
    }
}

}  // namespace

namespace guard {

bool Copy(void* to, const void* from, size_t size) {
    CopyJob job{to, from, size};
    return VxRunGuarded(CopyStep, &job) != 0;
}

bool StoreWord(DWORD* to, DWORD value) { return Copy(to, &value, sizeof value); }

bool StoreKey(HKEY* to, HKEY value) { return Copy(to, &value, sizeof value); }

bool LoadWord(const DWORD* from, DWORD* value) { return Copy(value, from, sizeof *value); }

bool CopyText(char* to, const char* from, size_t capacity) {
    TextJob job{to, from, capacity, false};
    return VxRunGuarded(CopyTextStep, &job) != 0 && job.terminated;
}

}  // namespace guard
