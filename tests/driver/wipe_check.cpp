// The program itself (main.cpp, compiled in unchanged) with one addition for
// the tests: when it ends, after every exit handler of the program and of
// the libraries it loaded has run, it searches its own writable memory for
// the texts named in WIPE_CHECK_NEEDLES (separated by line feeds). Any
// occurrence outside the argument and environment strings is reported on
// standard error and ends the process with exit code 99; otherwise one
// summary line is written and the program's own exit code stands.
//
// Only this test program scans; the shipped binary has no such path.
//
// The suite's HTTPS portal has a certificate of its own: with WIPE_CHECK_CA
// set, the transport plugin's libcurl trusts that file for every transfer.
// This program exports curl_easy_setopt, so the plugin's calls come here
// first and are passed on unchanged to the libcurl it loaded.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"

#define main orvanta_program_main
#include "main.cpp"
#undef main

extern char** environ;

namespace {

// Set before the program runs; the scan at exit allocates nothing.
const char* g_needles = nullptr;
std::uintptr_t g_strings_begin = UINTPTR_MAX;  // the argument and environment strings
std::uintptr_t g_strings_end = 0;
char g_maps[1 << 20];
char g_line[512];

void say(const char* text, std::size_t size) { (void)!::write(2, text, size); }

void note_strings(char** list) {
    for (; list != nullptr && *list != nullptr; ++list) {
        auto begin = reinterpret_cast<std::uintptr_t>(*list);
        g_strings_begin = std::min(g_strings_begin, begin);
        g_strings_end = std::max(g_strings_end, begin + std::strlen(*list) + 1);
    }
}

std::size_t read_maps() {
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t size = 0;
    while (size + 1 < sizeof g_maps) {
        ssize_t n = ::read(fd, g_maps + size, sizeof g_maps - 1 - size);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    g_maps[size] = '\0';
    return size;
}

// Reports each occurrence of needle (the index-th, from 1) in [begin, end);
// returns how many there are.
int search(const char* begin, const char* end, const char* needle, std::size_t size, int index, const char* region) {
    int found = 0;
    const char* at = begin;
    while (at < end) {
        const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), needle, size);
        if (hit == nullptr) break;
        auto address = reinterpret_cast<std::uintptr_t>(hit);
        if (address < g_strings_begin || address >= g_strings_end) {
            ++found;
            int n = std::snprintf(g_line, sizeof g_line, "wipe check: needle %d at 0x%lx in %s\n", index,
                                  static_cast<unsigned long>(address), region);
            say(g_line, static_cast<std::size_t>(std::max(0, std::min<int>(n, sizeof g_line - 1))));
        }
        at = static_cast<const char*>(hit) + 1;
    }
    return found;
}

void scan_at_exit() {
    if (g_needles == nullptr) return;
    const std::size_t size = read_maps();
    int found = 0;
    std::size_t regions = 0, bytes = 0;
    for (char* line = g_maps; line < g_maps + size;) {
        char* next = std::strchr(line, '\n');
        if (next == nullptr) next = g_maps + size;
        *next = '\0';
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, perms) == 3 && perms[0] == 'r' && perms[1] == 'w' &&
            std::strstr(line, "[vvar]") == nullptr) {
            ++regions;
            bytes += end - begin;
            const char* from = reinterpret_cast<const char*>(begin);
            const char* to = reinterpret_cast<const char*>(end);
            int index = 0;
            for (const char* needle = g_needles; *needle != '\0';) {
                std::size_t n = std::strcspn(needle, "\n");
                ++index;
                if (n > 0) found += search(from, to, needle, n, index, line);
                needle += n;
                if (*needle == '\n') ++needle;
            }
        }
        line = next + 1;
    }
    if (found > 0) ::_exit(99);
    int n = std::snprintf(g_line, sizeof g_line, "wipe check: clean, %zu regions, %zu bytes\n", regions, bytes);
    say(g_line, static_cast<std::size_t>(std::max(0, std::min<int>(n, sizeof g_line - 1))));
}

}  // namespace

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
    static const Setopt real = [] {
        void* curl = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
        return curl == nullptr ? nullptr : reinterpret_cast<Setopt>(::dlsym(curl, "curl_easy_setopt"));
    }();
    if (real == nullptr) return CURLE_FAILED_INIT;
    std::va_list value;
    va_start(value, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = real(handle, option, va_arg(value, long));
    else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        code = real(handle, option, va_arg(value, curl_off_t));
    else  // data, callbacks and blobs: all passed as one pointer
        code = real(handle, option, va_arg(value, void*));
    va_end(value);
    // Set again after every reset of the handle, where the plugin asks for
    // verification.
    const char* authority = std::getenv("WIPE_CHECK_CA");
    if (code == CURLE_OK && option == CURLOPT_SSL_VERIFYPEER && authority != nullptr)
        code = real(handle, CURLOPT_CAINFO, authority);
    return code;
}

int main(int argc, char** argv) {
    g_needles = std::getenv("WIPE_CHECK_NEEDLES");
    note_strings(argv);
    note_strings(environ);
    // Registered first, so it runs last: after the handlers that the
    // program, libcurl and OpenSSL register while the command runs.
    std::atexit(scan_at_exit);
    return orvanta_program_main(argc, argv);
}
