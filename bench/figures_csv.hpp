// The figures as CSV as well as printed: one row per figure, "benchmark,figure,value,unit", for
// charts and for comparing runs. yoxbench --csv FILE opens the file; without it nothing is written.
#pragma once

#include <cstdio>
#include <string>

namespace yox::bench {

struct CsvFigures {
    std::FILE* file = nullptr;
    std::string benchmark;  // the one running, for each row

    ~CsvFigures() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};

inline CsvFigures& Csv() {
    static CsvFigures csv;
    return csv;
}

inline std::string CsvField(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

// False when the file cannot be made.
inline bool OpenCsv(const char* path) {
    CsvFigures& csv = Csv();
    csv.file = std::fopen(path, "w");
    if (csv.file != nullptr) {
        std::fprintf(csv.file, "benchmark,figure,value,unit\n");
    }
    return csv.file != nullptr;
}

inline void CsvFigure(const std::string& what, double value, const char* unit) {
    CsvFigures& csv = Csv();
    if (csv.file != nullptr) {
        std::fprintf(csv.file, "%s,%s,%.6g,%s\n", CsvField(csv.benchmark).c_str(),
                     CsvField(what).c_str(), value, CsvField(unit).c_str());
        std::fflush(csv.file);
    }
}

}  // namespace yox::bench
