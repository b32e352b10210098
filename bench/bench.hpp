// A small registry of benchmarks: each measures and prints its own figures. `yoxbench` runs them
// all, or those whose names contain an argument.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "figures_csv.hpp"

namespace yox::bench {

struct Benchmark {
    std::string name;
    std::function<void()> run;
};

inline std::vector<Benchmark>& Registry() {
    static std::vector<Benchmark> r;
    return r;
}

struct Register {
    Register(std::string name, std::function<void()> run) {
        Registry().push_back({std::move(name), std::move(run)});
    }
};

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median of samples (copied, so the caller keeps its order).
inline double Median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

inline void Figure(const std::string& what, double value, const char* unit) {
    std::printf("  %-58s %12.3f %s\n", what.c_str(), value, unit);
    CsvFigure(what, value, unit);
}

}  // namespace yox::bench
