// LeakSanitizer builds only: what the embedded interpreter still holds when
// it is finalised is its own (a bare start and finalise leaves the same).
#if defined(__SANITIZE_ADDRESS__)
#define PLX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLX_LEAK_CHECKED 1
#endif
#endif

#ifdef PLX_LEAK_CHECKED
// Read by the sanitizer runtime at start-up; blocks allocated by the
// interpreter's library are not reported, the program's own still are.
// Weak: a test program may give its own.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libpython3\n";
}
#endif
