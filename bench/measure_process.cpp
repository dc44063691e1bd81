// Runs a program with no arguments as a shell's pipeline would: its standard output a pipe that
// this program reads to the end, as `program | cat` would. Prints the program's CPU seconds
// (user and system), its peak resident memory in KiB and the wall seconds from just before the
// fork to the end of its output and its exit. A process's peak memory counts the image it was
// forked from, so the benchmark, which is large, starts the program through this small one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return 1;
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        dup2(pipe_ends[1], 1);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    char buffer[65536];
    while (read(pipe_ends[0], buffer, sizeof buffer) > 0) {
    }
    close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec * 1e-6; };
    const double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
    std::printf("%.6f %ld %.6f\n", seconds(usage.ru_utime) + seconds(usage.ru_stime),
                usage.ru_maxrss, wall);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
