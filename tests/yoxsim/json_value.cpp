#include "json_value.hpp"

#include <cstdlib>

namespace yox::test {
namespace {

class Parser {
  public:
    explicit Parser(const std::string& text) : s_(text) {}

    std::optional<JsonValue> Document(std::string* error) {
        std::optional<JsonValue> v = Value();
        Space();
        if (v && at_ != s_.size()) {
            Fail("text after the value");
        }
        if (!error_.empty()) {
            *error = error_ + " at offset " + std::to_string(at_);
            return std::nullopt;
        }
        return v;
    }

  private:
    void Fail(const char* what) {
        if (error_.empty()) {
            error_ = what;
        }
    }
    void Space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) {
            ++at_;
        }
    }
    bool Take(char c) {
        Space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(const char* w) {
        const std::string word(w);
        if (s_.compare(at_, word.size(), word) == 0) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    std::optional<std::string> Text() {
        if (!Take('"')) {
            Fail("a string expected");
            return std::nullopt;
        }
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            const char c = s_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) {
                Fail("a control character in a string");
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) {
                break;
            }
            const char e = s_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (at_ + 4 > s_.size()) {
                        Fail("a short \\u escape");
                        return std::nullopt;
                    }
                    const unsigned long code = std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16);
                    at_ += 4;
                    out += code < 0x80 ? static_cast<char>(code) : '?';
                    break;
                }
                default:
                    Fail("a bad escape");
                    return std::nullopt;
            }
        }
        if (at_ >= s_.size()) {
            Fail("an unterminated string");
            return std::nullopt;
        }
        ++at_;
        return out;
    }

    std::optional<JsonValue> Value() {
        if (++depth_ > 64) {
            Fail("nested too deep");
            return std::nullopt;
        }
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth_};
        Space();
        if (at_ >= s_.size()) {
            Fail("a value expected");
            return std::nullopt;
        }
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            auto object = std::make_shared<JsonObject>();
            if (!Take('}')) {
                do {
                    auto key = Text();
                    if (!key || !Take(':')) {
                        Fail("a member expected");
                        return std::nullopt;
                    }
                    auto v = Value();
                    if (!v) {
                        return std::nullopt;
                    }
                    (*object)[*key] = std::move(*v);
                } while (Take(','));
                if (!Take('}')) {
                    Fail("'}' expected");
                    return std::nullopt;
                }
            }
            return JsonValue{object};
        }
        if (c == '[') {
            ++at_;
            auto array = std::make_shared<JsonArray>();
            if (!Take(']')) {
                do {
                    auto v = Value();
                    if (!v) {
                        return std::nullopt;
                    }
                    array->push_back(std::move(*v));
                } while (Take(','));
                if (!Take(']')) {
                    Fail("']' expected");
                    return std::nullopt;
                }
            }
            return JsonValue{array};
        }
        if (c == '"') {
            auto text = Text();
            if (!text) {
                return std::nullopt;
            }
            return JsonValue{*text};
        }
        if (Word("true")) {
            return JsonValue{true};
        }
        if (Word("false")) {
            return JsonValue{false};
        }
        if (Word("null")) {
            return JsonValue{nullptr};
        }
        // A number: -?digits(.digits)?([eE][+-]?digits)?
        const size_t begin = at_;
        if (s_[at_] == '-') {
            ++at_;
        }
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
                ++at_;
            }
            return at_ > from;
        };
        bool ok = digits();
        if (ok && at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            ok = digits();
        }
        if (ok && at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) {
                ++at_;
            }
            ok = digits();
        }
        if (!ok) {
            Fail("a value expected");
            return std::nullopt;
        }
        return JsonValue{std::strtod(s_.substr(begin, at_ - begin).c_str(), nullptr)};
    }

    const std::string& s_;
    size_t at_ = 0;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

const JsonObject* JsonValue::Object() const {
    const auto* p = std::get_if<std::shared_ptr<JsonObject>>(&v);
    return p != nullptr ? p->get() : nullptr;
}
const JsonArray* JsonValue::Array() const {
    const auto* p = std::get_if<std::shared_ptr<JsonArray>>(&v);
    return p != nullptr ? p->get() : nullptr;
}
const std::string* JsonValue::String() const {
    return std::get_if<std::string>(&v);
}
std::optional<double> JsonValue::Number() const {
    const auto* p = std::get_if<double>(&v);
    return p != nullptr ? std::optional(*p) : std::nullopt;
}
const JsonValue* JsonValue::operator[](const std::string& key) const {
    const JsonObject* o = Object();
    if (o == nullptr) {
        return nullptr;
    }
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

std::optional<JsonValue> ParseJson(const std::string& text, std::string* error) {
    return Parser(text).Document(error);
}

}  // namespace yox::test
