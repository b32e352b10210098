// Running a body over several seeds, each in a child process of its own.
#include "yox/kernel/seeds.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "yox/kernel/faults.hpp"

namespace yox::kernel {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return fallback;
    }
    return std::strtoull(v, nullptr, 10);
}

std::string& Label() {
    static std::string label;
    return label;
}

// In a child: where the first reported rule goes for the parent to read; -1 elsewhere.
int g_rule_fd = -1;

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// How a child ended, in the words of the low-resources report.
std::string Outcome(int status, const std::string& rule) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        return "hang";  // the real-time limit: a loop that keeps virtual time still
    }
    if (!WIFEXITED(status)) {
        return "crash";
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            return "pass";
        case 1:
            return LowResourcesActive() ? "clean-error" : "failure";
        case 3:
            if (rule.starts_with("deadlock") || rule.starts_with("time budget")) {
                return "hang";
            }
            if (Contains(rule, "at the end of the run") || Contains(rule, "never released") ||
                Contains(rule, "never closed") || Contains(rule, "still running")) {
                return "leak";
            }
            return "violation";
        default:
            return "failure";
    }
}

void Record(uint64_t seed, const std::string& outcome, const std::string& rule) {
    const char* path = std::getenv("YOXSIM_LOWRES_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const LowResources& low = LowResourcesSetting();
    std::string line =
        (Label().empty() ? std::string("?") : Label()) + "\tseed=" + std::to_string(seed) +
        "\trate=" + std::to_string(low.per_mille) + "\t" + outcome + "\t" + rule + "\n";
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        // One write of a short line: lines of parallel runs do not interleave.
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
}

std::string ReadAll(int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

void SetSeedRunLabel(std::string label) {
    Label() = std::move(label);
}

void NoteReportedRule(std::string_view rule) {
    if (g_rule_fd < 0) {
        return;
    }
    (void)!write(g_rule_fd, rule.data(), rule.size());
    close(g_rule_fd);
    g_rule_fd = -1;
}

std::vector<uint64_t> SeedsFromEnvironment(unsigned default_count) {
    if (std::getenv("YOXSIM_SEED") != nullptr) {
        return {EnvNumber("YOXSIM_SEED", 1)};
    }
    const uint64_t count = EnvNumber("YOXSIM_SEEDS", default_count);
    std::vector<uint64_t> seeds;
    for (uint64_t s = 1; s <= count; ++s) {
        seeds.push_back(s);
    }
    return seeds;
}

bool ForEachSeed(const std::function<void(uint64_t seed)>& body, unsigned default_count,
                 const std::function<bool()>& child_failed) {
    const bool fork_each = EnvNumber("YOXSIM_FORK", 1) != 0;
    bool all_passed = true;
    for (uint64_t seed : SeedsFromEnvironment(default_count)) {
        if (!fork_each) {
            body(seed);
            if (child_failed && child_failed()) {
                std::fprintf(stderr, "seed %llu failed; YOXSIM_SEED=%llu reproduces\n",
                             static_cast<unsigned long long>(seed),
                             static_cast<unsigned long long>(seed));
                return false;
            }
            continue;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        int rule_pipe[2] = {-1, -1};
        if (pipe(rule_pipe) != 0) {
            std::perror("pipe");
            return false;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return false;
        }
        if (pid == 0) {
            close(rule_pipe[0]);
            g_rule_fd = rule_pipe[1];
            if (LowResourcesActive()) {
                // Virtual time has its budget; a run that spins without letting it pass is
                // stopped by the real clock (YOXSIM_LOWRES_REAL_LIMIT seconds).
                alarm(static_cast<unsigned>(EnvNumber("YOXSIM_LOWRES_REAL_LIMIT", 120)));
            }
            body(seed);
            const bool failed = child_failed && child_failed();
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(failed ? 1 : 0);
        }
        close(rule_pipe[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string rule = ReadAll(rule_pipe[0]);
        close(rule_pipe[0]);
        const std::string outcome = Outcome(status, rule);
        Record(seed, outcome, rule);
        if (outcome == "clean-error") {
            // Under low resources a test may end with a failed expectation, as long as the
            // verifier found the run clean: every request completed, nothing left at the end.
            std::fprintf(stderr, "seed %llu ended with a clean error under low resources\n",
                         static_cast<unsigned long long>(seed));
            continue;
        }
        if (outcome != "pass") {
            std::fprintf(stderr, "seed %llu failed (%s %d, %s); YOXSIM_SEED=%llu reproduces\n",
                         static_cast<unsigned long long>(seed),
                         WIFEXITED(status) ? "exit status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status),
                         outcome.c_str(), static_cast<unsigned long long>(seed));
            all_passed = false;
            // Under low resources every seed is rated; otherwise the first failure is enough.
            if (!LowResourcesActive()) {
                return false;
            }
        }
    }
    return all_passed;
}

}  // namespace yox::kernel
