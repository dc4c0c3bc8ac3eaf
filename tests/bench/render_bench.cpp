// Times rendering a large result in each output format.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/output.hpp"

int main(int argc, char** argv) {
    // With no argument 10000 rows are built; an argument atoi cannot read yields 0 rows, so every
    // format then renders an empty data array.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    json::Array items;
    for (int i = 0; i < rows; ++i) {
        json::Value row = json::Value::object();
        row.set("id", json::Value(static_cast<std::int64_t>(i)));
        row.set("name", "zone-" + std::to_string(i) + ".example.test");
        row.set("status", i % 3 == 0 ? "active" : "pending");
        row.set("ttl", *json::Value::number("3600"));
        row.set("price", *json::Value::number("1.50"));
        // The note holds a line feed, so each format also has to render text that spans lines.
        row.set("note", "line one\nline two");
        items.push_back(std::move(row));
    }
    json::Value result = json::Value::object();
    result.set("data", json::Value(std::move(items)));
    for (const char* format : {"json", "yaml", "table"}) {
        std::string out;
        // Only the write_output call is timed; building the document and printing the line fall
        // outside the measured span.
        auto start = std::chrono::steady_clock::now();
        Status s = output::write_output(out, result, format, {});
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // A failed render ends the run with exit code 1, and the remaining formats are not timed.
        if (!s.ok()) {
            std::fprintf(stderr, "%s: %s\n", format, s.error().message().c_str());
            return 1;
        }
        std::printf("render %-5s %6d rows  %8.2f ms  %8zu bytes\n", format, rows, ms, out.size());
    }
    return 0;
}
