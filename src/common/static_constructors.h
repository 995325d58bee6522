// The static constructors of a module linked without the toolchain's
// start-up, for the entry points that take its place (the DLL's and the
// tools').  GNU ld lays them out in .ctors as a list: a count or -1, the
// constructors, a null word.  They run from the last listed to the first, the
// order that the toolchain's own start-up keeps.
#pragma once

extern "C" {
typedef void (*StaticConstructor)();
extern StaticConstructor __CTOR_LIST__[];
}

inline void RunStaticConstructors() {
    unsigned long count = reinterpret_cast<unsigned long>(__CTOR_LIST__[0]);
    if (count == static_cast<unsigned long>(-1)) {
        count = 0;
        while (__CTOR_LIST__[count + 1] != nullptr) ++count;
    }
    for (unsigned long i = count; i >= 1; --i) __CTOR_LIST__[i]();
}
