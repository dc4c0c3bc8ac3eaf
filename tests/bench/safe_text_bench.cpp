// Times cleaning server text: hostile escapes against plain text of the same
// size. Usage: safe_text_bench [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/output.hpp"

namespace {

// Times one call of output::safe_text and hands back its result's size through kept, for
// comparison with the input size.
double clean_ms(const std::string& text, std::size_t& kept) {
    const auto start = std::chrono::steady_clock::now();
    kept = output::safe_text(text).size();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Repeats unit until the text is size bytes long.
std::string filled(const std::string& unit, std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() + unit.size() <= size) out += unit;
    out.append(size - out.size(), 'x');
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 16;
    // Shifting by 20 turns MiB into bytes: the default 16 gives 16777216.
    const std::size_t size = mib << 20;
    const struct {
        const char* name;
        std::string unit;
    } inputs[] = {
        {"plain text", "plain server text "},
        {"plain with one escape", "plain server text "},
        {"unended ESC ]", "\x1b]"},
        {"unended ESC [", "\x1b[0"},
        {"ESC ] then ESC \\ at end", "\x1b]"},
    };
    for (const auto& input : inputs) {
        std::string text = filled(input.unit, size);
        // Only the first byte becomes ESC, so this input differs from plain text by a single
        // escape start.
        if (std::string(input.name) == "plain with one escape") text[0] = '\x1b';
        // The last two bytes become ESC \, so the repeated ESC ] openings meet a terminator only
        // at the very end.
        if (std::string(input.name) == "ESC ] then ESC \\ at end") text.replace(text.size() - 2, 2, "\x1b\\");
        std::size_t kept = 0;
        const double ms = clean_ms(text, kept);
        std::printf("clean %-26s %4zu MiB  %9.2f ms  %10zu bytes kept\n", input.name, mib, ms, kept);
    }
    return 0;
}
