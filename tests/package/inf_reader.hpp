// A reader for setup information files, as far as the package's INF needs: sections of lines,
// keys and comma-separated fields, quoted strings, ';' comments, %name% substitutions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace yox::package {

struct InfLine {
    int number = 0;                   // in the file, from 1
    std::string key;                  // empty when the line has no '='
    std::vector<std::string> fields;  // after '=' (or the whole line), trimmed, quotes kept
};

struct InfSection {
    std::string name;  // as written
    int number = 0;
    std::vector<InfLine> lines;
};

struct Inf {
    std::vector<InfSection> sections;  // in file order; a repeated name is a second entry
    std::vector<std::string> errors;   // what the reader itself could not take

    // Section names compare case-insensitively, as setup does.
    const InfSection* Find(const std::string& name) const;
    // The value of Key in [Strings], unquoted.
    std::optional<std::string> String(const std::string& key) const;
};

Inf ReadInf(const std::string& text);

// What setup would trip over: sections referenced but missing, %strings% undefined, a key twice
// in one section (a hardware ID twice in a models section, a value twice in an AddReg section),
// a section twice. Each finding names the line.
std::vector<std::string> CheckInf(const Inf& inf);

std::string Lower(std::string text);
std::string Unquote(const std::string& field);

}  // namespace yox::package
