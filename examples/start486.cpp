// start486.cpp: the entry point of a C++ program for the 486 and later, in
// place of the toolchain's start-up and C++ runtime, which are built for the
// Pentium Pro.  It runs the program's static constructors, has the static
// objects' destructors run by msvcrt.dll's exit (so also when the program
// calls exit itself), and gives operator new and delete over malloc and free.
// No exceptions, RTTI or thread-safe local statics: compile with
// -fno-exceptions -fno-rtti -fno-threadsafe-statics (docs/USING.md).
#include <stddef.h>
#include <stdlib.h>

extern "C" {

int main(int argc, char **argv);
int __cdecl __getmainargs(int *argc, char ***argv, char ***env, int glob, int *startInfo);

// The linker's list of static constructors (.ctors): a count or -1, the
// constructors, a null word.
typedef void (*Constructor)(void);
extern Constructor __CTOR_LIST__[];

// The compiler registers each static object's destructor with atexit, which
// mingw-w64's import library of msvcrt.dll lacks: msvcrt.dll's _onexit does
// the same work, and exit runs what it holds, last registered first.
int __cdecl atexit(void (__cdecl *function)(void)) {
    return _onexit(reinterpret_cast<_onexit_t>(function)) != NULL ? 0 : -1;
}

// GCC calls __main first thing in main: it runs the static constructors,
// from the last listed to the first, as the toolchain's start-up does.
void __main(void) {
    static int done = 0;
    if (done) return;
    done = 1;
    unsigned long count = reinterpret_cast<unsigned long>(__CTOR_LIST__[0]);
    if (count == static_cast<unsigned long>(-1)) {
        count = 0;
        while (__CTOR_LIST__[count + 1] != NULL) ++count;
    }
    for (unsigned long i = count; i >= 1; --i) __CTOR_LIST__[i]();
}

// A pure virtual function called through an object under construction.
void __cxa_pure_virtual(void) { abort(); }

void __cdecl start486(void) {
    int argc, startInfo = 0;
    char **argv, **env;
    __getmainargs(&argc, &argv, &env, 0, &startInfo);
    exit(main(argc, argv));  // msvcrt's exit runs the destructors, then flushes the streams
}

}  // extern "C"

// Without exceptions, a failed new answers a null pointer, as new (nothrow) does.
void *operator new(size_t size) { return malloc(size != 0 ? size : 1); }
void *operator new[](size_t size) { return malloc(size != 0 ? size : 1); }
void operator delete(void *block) { free(block); }
void operator delete[](void *block) { free(block); }
// C++14 and later call the sized forms.
void operator delete(void *block, size_t) { free(block); }
void operator delete[](void *block, size_t) { free(block); }
