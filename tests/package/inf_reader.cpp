#include "inf_reader.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace yox::package {
namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Drops a ';' comment that is not inside quotes.
std::string WithoutComment(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ';' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
        }
        if (c == ',' && !quoted) {
            fields.push_back(Trim(field));
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(Trim(field));
    return fields;
}

std::string Where(const InfSection& section, const InfLine& line) {
    return "[" + section.name + "] line " + std::to_string(line.number);
}

}  // namespace

std::string Lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Unquote(const std::string& field) {
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
        return field.substr(1, field.size() - 2);
    }
    return field;
}

const InfSection* Inf::Find(const std::string& name) const {
    for (const InfSection& s : sections) {
        if (Lower(s.name) == Lower(name)) {
            return &s;
        }
    }
    return nullptr;
}

std::optional<std::string> Inf::String(const std::string& key) const {
    if (const InfSection* strings = Find("Strings")) {
        for (const InfLine& line : strings->lines) {
            if (Lower(line.key) == Lower(key) && !line.fields.empty()) {
                return Unquote(line.fields[0]);
            }
        }
    }
    return std::nullopt;
}

Inf ReadInf(const std::string& text) {
    Inf inf;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = Trim(WithoutComment(raw));
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) {
                inf.errors.push_back("line " + std::to_string(number) + ": bad section header");
                continue;
            }
            inf.sections.push_back({Trim(line.substr(1, line.size() - 2)), number, {}});
            continue;
        }
        if (inf.sections.empty()) {
            inf.errors.push_back("line " + std::to_string(number) + ": outside any section");
            continue;
        }
        InfLine entry{number, {}, {}};
        // An '=' inside quotes (as in "$Windows NT$" there is none, but a value may hold one) does
        // not split the line.
        bool quoted = false;
        size_t equals = std::string::npos;
        for (size_t i = 0; i < line.size() && equals == std::string::npos; ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else if (line[i] == '=' && !quoted) {
                equals = i;
            }
        }
        if (equals != std::string::npos) {
            entry.key = Trim(line.substr(0, equals));
            entry.fields = SplitFields(line.substr(equals + 1));
        } else {
            entry.fields = SplitFields(line);
        }
        if (std::ranges::count(line, '"') % 2 != 0) {
            inf.errors.push_back("line " + std::to_string(number) + ": unbalanced quotes");
        }
        inf.sections.back().lines.push_back(std::move(entry));
    }
    return inf;
}

std::vector<std::string> CheckInf(const Inf& inf) {
    std::vector<std::string> findings = inf.errors;
    auto need_section = [&](const std::string& name, const std::string& where) {
        if (inf.Find(name) == nullptr) {
            findings.push_back(where + ": section [" + name + "] is missing");
        }
    };

    // Which sections are of which kind, from the references to them.
    std::set<std::string> models;
    std::set<std::string> add_reg;
    if (const InfSection* manufacturer = inf.Find("Manufacturer")) {
        for (const InfLine& line : manufacturer->lines) {
            if (line.fields.empty() || line.fields[0].empty()) {
                findings.push_back(Where(*manufacturer, line) + ": no models section");
                continue;
            }
            const std::string base = line.fields[0];
            need_section(base, Where(*manufacturer, line));
            models.insert(Lower(base));
            for (size_t i = 1; i < line.fields.size(); ++i) {
                need_section(base + "." + line.fields[i], Where(*manufacturer, line));
                models.insert(Lower(base + "." + line.fields[i]));
            }
        }
    } else {
        findings.push_back("section [Manufacturer] is missing");
    }
    need_section("Version", "the file");

    for (const InfSection& section : inf.sections) {
        if (!models.contains(Lower(section.name))) {
            continue;
        }
        for (const InfLine& line : section.lines) {
            if (line.fields.size() < 2) {
                findings.push_back(Where(section, line) + ": a model needs a section and an ID");
                continue;
            }
            // The NT install section is what 2000/XP setup runs; its services section must be
            // there too, or the device gets no driver.
            const std::string base = line.fields[0];
            need_section(base + ".NT", Where(section, line));
            need_section(base + ".NT.Services", Where(section, line));
        }
    }
    for (const InfSection& section : inf.sections) {
        const bool is_services = Lower(section.name).ends_with(".nt.services");
        for (const InfLine& line : section.lines) {
            const std::string key = Lower(line.key);
            if (key == "addreg" || key == "copyfiles") {
                for (const std::string& target : line.fields) {
                    if (target.starts_with('@')) {
                        continue;  // a single file, not a section
                    }
                    need_section(target, Where(section, line));
                    if (key == "addreg") {
                        add_reg.insert(Lower(target));
                    }
                }
            }
            if (is_services && key == "addservice") {
                if (line.fields.size() < 3) {
                    findings.push_back(Where(section, line) + ": AddService needs three fields");
                } else {
                    need_section(line.fields[2], Where(section, line));
                }
            }
        }
    }

    // Strings: every %name% outside [Strings] is defined; %12% and other numbers are directory
    // IDs; %% is a literal percent sign.
    for (const InfSection& section : inf.sections) {
        if (Lower(section.name) == "strings") {
            continue;
        }
        for (const InfLine& line : section.lines) {
            std::string text = line.key;
            for (const std::string& f : line.fields) {
                text += "," + f;
            }
            for (size_t at = text.find('%'); at != std::string::npos;) {
                const size_t end = text.find('%', at + 1);
                if (end == std::string::npos) {
                    findings.push_back(Where(section, line) + ": unmatched %");
                    break;
                }
                const std::string name = text.substr(at + 1, end - at - 1);
                const bool number = !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
                    return std::isdigit(c) != 0;
                });
                if (!name.empty() && !number && !inf.String(name)) {
                    findings.push_back(Where(section, line) + ": %" + name + "% is not defined");
                }
                at = text.find('%', end + 1);
            }
        }
    }

    // Duplicates: a section twice; in a section, a key twice, except in models sections, where
    // the description may repeat and the hardware ID may not, and in AddReg sections, where the
    // value (root, subkey, name) may not repeat.
    std::set<std::string> seen_sections;
    for (const InfSection& section : inf.sections) {
        const std::string name = Lower(section.name);
        if (!seen_sections.insert(name).second) {
            findings.push_back("[" + section.name + "] line " + std::to_string(section.number) +
                               ": the section appears twice");
        }
        std::set<std::string> keys;
        for (const InfLine& line : section.lines) {
            std::string key;
            if (models.contains(name)) {
                key = line.fields.size() > 1 ? Lower(line.fields[1]) : "";
            } else if (add_reg.contains(name)) {
                for (size_t i = 0; i < 3 && i < line.fields.size(); ++i) {
                    key += Lower(Unquote(line.fields[i])) + ",";
                }
            } else {
                key = Lower(line.key);
            }
            if (!key.empty() && !keys.insert(key).second) {
                findings.push_back(Where(section, line) + ": " +
                                   (line.key.empty() ? line.fields[0] : line.key) +
                                   " appears twice");
            }
        }
    }
    return findings;
}

}  // namespace yox::package
