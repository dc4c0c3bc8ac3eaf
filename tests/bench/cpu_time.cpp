// Runs a command several times and prints "cpu_seconds rss_kib": the smallest
// user+system CPU of one run (the run least disturbed on a shared machine) and
// the largest peak RSS. /usr/bin/time rounds CPU to 10 ms, which is coarser
// than the short reads the benchmark compares.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cpu_time RUNS COMMAND [ARG...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    double best = -1;
    long rss = 0;
    for (int i = 0; i < runs; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "failed: %s\n", argv[2]);
            return 1;
        }
        const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (best < 0 || cpu < best) best = cpu;
        if (usage.ru_maxrss > rss) rss = usage.ru_maxrss;
    }
    std::printf("%.4f %ld\n", best, rss);
    return 0;
}
