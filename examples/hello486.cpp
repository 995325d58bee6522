// hello486.cpp: a small C++ program for the 486 and later, built with
// start486.cpp (docs/USING.md, "Processors"): a static object whose
// constructor runs before main and whose destructor runs at exit, an object
// made with new, and the library's version.
#include <windows.h>
#include <stdio.h>

#include "vxCfgMgr.h"

namespace {

class Greeting {
public:
    explicit Greeting(const char *text) : text_(text) { printf("constructed: %s\n", text_); }
    ~Greeting() { printf("destroyed: %s\n", text_); }
    const char *Text() const { return text_; }

private:
    const char *text_;
};

Greeting g_greeting("static object");

}  // namespace

int main() {
    printf("main: %s is ready\n", g_greeting.Text());
    DWORD *version = new DWORD[4];
    if (version == NULL) return 1;
    if (FD_DllGetVersion(version) != 0) {
        delete[] version;
        return 1;
    }
    printf("vxCfgMgr %lu.%lu.%lu.%lu\n", version[0], version[1], version[2], version[3]);
    delete[] version;
    return 0;
}
